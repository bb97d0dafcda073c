// Body decoding, header objects, event streams and chat-stream assembly.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "core/json_write.hpp"
#include "http_client/body_decode.hpp"
#include "http_client/chat_stream.hpp"

namespace corvane::http_client {
namespace {

namespace bj = boost::json;
using config::DataType;

// Compares values as compact JSON text, which also pins the order of members and shows a mismatch
// readably.
std::string text_of(const bj::value& v) { return json::to_text(v); }

// A body of nothing but white space is an empty string as text and null in the other formats, not
// a parse error.
TEST(ParseBody, EmptyAndTextAndJson) {
  EXPECT_EQ(text_of(*parse_body_as("  \n", DataType::Text)), "\"\"");
  for (auto f : {DataType::Json, DataType::Ndjson, DataType::Csv, DataType::Xml})
    EXPECT_TRUE(parse_body_as(" ", f)->is_null());
  // White space around a text is part of it and stays.
  EXPECT_EQ(text_of(*parse_body_as(" a b ", DataType::Text)), "\" a b \"");
  EXPECT_EQ(text_of(*parse_body_as("{\"a\":1}", DataType::Json)), "{\"a\":1}");
  auto bad = parse_body_as("{\"a\":", DataType::Json);
  ASSERT_FALSE(bad);
  // Only the line is pinned; the column depends on where the parser gives up.
  EXPECT_NE(bad.error().find(" at line 1 column "), std::string::npos) << bad.error();
}

TEST(ParseBody, NdjsonCountsEveryLineInItsErrors) {
  auto ok = parse_body_as("{\"a\":1}\r\n\n  [2]  \n", DataType::Ndjson);
  ASSERT_TRUE(ok);
  EXPECT_EQ(text_of(*ok), "[{\"a\":1},[2]]");
  auto bad = parse_body_as("{\"a\":1}\n\n{oops}\n", DataType::Ndjson);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("ndjson: line 3 did not parse: ")) << bad.error();
}

// The first row names the fields and each cell gets the type its text suggests, while a quoted
// comma stays inside its cell. The second record is one cell short, and its "ok" is left out
// instead of being null.
TEST(ParseBody, CsvTypesFields) {
  auto rows = parse_body_as("id,name,ok\n1,\"a, b\",true\n2,x\n", DataType::Csv);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(text_of(*rows), "[{\"id\":1,\"name\":\"a, b\",\"ok\":true},{\"id\":2,\"name\":\"x\"}]");
  // A quote still open at the end of the body fails the parse.
  EXPECT_FALSE(parse_body_as("a\n\"open", DataType::Csv));
  // A byte-order mark before the header is no part of the first name.
  auto marked = parse_body_as("\xEF\xBB\xBFid,name\n1,x\n", DataType::Csv);
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(text_of(*marked), "[{\"id\":1,\"name\":\"x\"}]");
}

// One document covers the typing rules for texts and attributes. Attributes become members with an
// @ before their name, and their values are typed like texts.
TEST(ParseBody, XmlTypesTextsAndAttributes) {
  auto v = parse_body_as(
      "<r id=\"007\" neg=\"-5\"><n> 42 </n><f>2.50</f><z>0123</z><zf>0.5</zf><b>true</b>"
      "<s>hello</s><p>+3</p><t a=\"1\">x</t><i>1</i><i>2</i><e/></r>",
      DataType::Xml);
  ASSERT_TRUE(v) << v.error();
  const auto& r = v->at("r").as_object();
  EXPECT_EQ(text_of(r.at("@id")), "7");
  // A minus sign takes the value out of the integer road, so -5 is a double, while +3 below comes
  // out as a plain 3.
  ASSERT_TRUE(r.at("@neg").is_double());
  EXPECT_EQ(r.at("@neg").get_double(), -5.0);
  // The spaces around 42 are trimmed before its type is chosen.
  EXPECT_EQ(text_of(r.at("n")), "42");
  EXPECT_EQ(r.at("f").get_double(), 2.5);
  EXPECT_EQ(text_of(r.at("z")), "123");  // all digits: an integer, leading zeros and all
  EXPECT_EQ(r.at("zf").get_double(), 0.5);
  EXPECT_EQ(text_of(r.at("b")), "true");
  EXPECT_EQ(text_of(r.at("s")), "\"hello\"");
  EXPECT_EQ(text_of(r.at("p")), "3");
  // An element with both an attribute and a text needs an object, where the text goes under #text;
  // without attributes the text stands alone.
  EXPECT_EQ(text_of(r.at("t")), "{\"@a\":1,\"#text\":\"x\"}");
  // Repeated siblings of one name collapse into an array in document order.
  EXPECT_EQ(text_of(r.at("i")), "[1,2]");
  EXPECT_TRUE(r.at("e").is_null());
  EXPECT_FALSE(parse_body_as("<a><b></a>", DataType::Xml));
}

// Names are lowercased first, so the three spellings meet in one array, in order of arrival. A
// value with a byte outside ASCII becomes an empty string but keeps its name; a tab is accepted
// and kept.
TEST(HeadersToJson, RepeatsBecomeArraysAndOddBytesEmpty) {
  auto h = headers_to_json({{"Set-Cookie", "a=1"},
                            {"set-cookie", "b=2"},
                            {"SET-COOKIE", "c=3"},
                            {"X-Odd", "caf\xc3\xa9"},
                            {"X-Tab", "a\tb"}});
  EXPECT_EQ(text_of(h),
            "{\"set-cookie\":[\"a=1\",\"b=2\",\"c=3\"],\"x-odd\":\"\",\"x-tab\":\"a\\tb\"}");
}

// A quoted bracket takes a name that contains a dot, which plain dots would split. In the first
// path, 'b.c' gives the array, [1] its second element and d the value 1.
TEST(GetJsonPath, DotsBracketsAndIndexes) {
  auto doc = bj::parse(R"({"a":{"b.c":[10,{"d":1}],"0":"zero"},"l":[5,6]})");
  EXPECT_EQ(text_of(*get_json_path(doc, "a['b.c'][1].d")), "1");
  // After a dot, digits index an array; in an object, as with a.0 below, they are a member's name.
  EXPECT_EQ(text_of(*get_json_path(doc, "l.1")), "6");
  EXPECT_EQ(text_of(*get_json_path(doc, "l[+0]")), "5");
  EXPECT_EQ(text_of(*get_json_path(doc, "a.0")), "\"zero\"");
  // A number in brackets is an index only, so it finds nothing in an object, even though a member
  // "0" exists.
  EXPECT_FALSE(get_json_path(doc, "a[0]"));
  EXPECT_FALSE(get_json_path(doc, "l.5"));
  // The path goes on past a number, which has no members: no result, and no error either.
  EXPECT_FALSE(get_json_path(doc, "l.0.x"));
  EXPECT_EQ(text_of(*get_json_path(doc, "")), text_of(doc));
}

// Feeds the lines in order and assembles what the reader gathered. The reader holds only a pointer
// to the listener, so the listener is declared first and outlives it.
std::expected<bj::value, std::string> assemble(std::initializer_list<const char*> lines,
                                               std::vector<std::string>* pieces = nullptr) {
  TextListener listener = [&](std::string_view p) {
    if (pieces) pieces->emplace_back(p);
  };
  SseReader reader(&listener);
  for (const char* l : lines) reader.feed(l);
  return finish_chat_stream(reader.take());
}

// These lines have no blank lines between them, and every data line that is a whole chunk still
// counts. The first chunk's id wins over c2, the last finish_reason wins over "length", unreadable
// data is skipped and text after [DONE] is dropped.
TEST(ChatStream, OpenAiChunksAssembleInOrder) {
  std::vector<std::string> pieces;
  auto out = assemble(
      {"data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
       "\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
       ": comment\nevent: x\n",
       "data: {\"id\":\"c2\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n",
       "data:{\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"length\"}]}\n",
       "data: not json\n", "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n",
       "data:[DONE]\n", "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"},
      &pieces);
  ASSERT_TRUE(out);
  EXPECT_EQ(text_of(*out),
            "{\"id\":\"c1\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\","
            "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"Hello\"},"
            "\"finish_reason\":\"stop\"}]}");
  // The first chunk's empty content is passed on as a piece too, while the chunk with an empty
  // delta gives none.
  EXPECT_EQ(pieces, (std::vector<std::string>{"", "Hel", "lo"}));
}

// Deltas of the other format end in the same completion shape. The id inside message_start is not
// taken over, and finish_reason is "stop" though no frame named one.
TEST(ChatStream, AnthropicDeltasErrorsAndUnfinishedLines) {
  auto anthropic =
      assemble({"data: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\"}}\n",
                "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"Hi\"}}\n",
                "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"!\"}}\n"});
  EXPECT_EQ(text_of(*anthropic),
            "{\"object\":\"chat.completion\",\"choices\":[{\"index\":0,\"message\":{\"role\":"
            "\"assistant\",\"content\":\"Hi!\"},\"finish_reason\":\"stop\"}]}");
  auto err = assemble({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n",
                       "data: {\"error\":{\"message\":\"rate limited\"}}\n"});
  // An error after some text discards that text: the result is the error alone.
  EXPECT_EQ(err.error(), "rate limited");
  // An error that is no object with a message is reported as its JSON text, hence the quotes.
  EXPECT_EQ(assemble({"data: {\"error\":\"boom\"}\n"}).error(), "\"boom\"");
  // A last line without its line feed is not read.
  auto cut = assemble({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n",
                       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"});
  EXPECT_EQ(cut->at("choices").at(0).at("message").at("content").as_string(), "a");
}

// A line is kept until its end arrives, up to 1 MiB: a line of that length that arrives in
// pieces is read, and one that grows past it without its end fails the stream (and lets go of
// what it kept) at the piece that passes the bound.
TEST(ChatStream, ALineWithoutItsEndFailsPastTheBound) {
  const std::string piece(64 * 1024, ' ');
  SseReader reader(nullptr);
  ASSERT_TRUE(reader.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}"));
  // The length of the chunk just fed. With it the loop adds 15 pieces and stops at 983,085 bytes,
  // since a sixteenth would pass the 1,048,576.
  std::size_t kept = 45;
  for (; kept + piece.size() <= kMaxEventLine; kept += piece.size()) {
    ASSERT_TRUE(reader.feed(piece)) << kept;
  }
  // Fills the line up to exactly the bound; the line feed does not count towards it. The trailing
  // spaces are white space after the JSON, so the chunk is still read.
  ASSERT_TRUE(reader.feed(std::string(kMaxEventLine - kept, ' ') + "\n"));
  EXPECT_EQ(reader.take().content, "a");
  // Sixteen pieces of 65,536 bytes make exactly the bound and are accepted, so the next one is the
  // first to pass it. The same reader serves again, its earlier line having ended.
  for (kept = 0; kept + piece.size() <= kMaxEventLine; kept += piece.size()) {
    ASSERT_TRUE(reader.feed(piece)) << kept;
  }
  const auto past = reader.feed(piece);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "an event line is longer than 1048576 bytes");
}

// The body of a whole stream as the HTTP action reads it, fed at once and in pieces of three
// bytes (so that lines and events arrive split): the events of a stream that is not a chat
// completion, the assembled completion of one that is, with the other events beside it.
TEST(EventStream, EveryEventReachesTheBodyAndOnlyAChatIsAssembled) {
  // The choice that several chat cases below share, so they must all assemble to the very same
  // text.
  const std::string hello =
      R"({"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"})";
  struct Case {
    const char* label;
    std::string stream;
    std::string body;  // compact JSON, or the error text when `fails`
    bool fails = false;
  };
  // In the first case an event without data ("lonely") and a lone retry give nothing, while a bare
  // "data" gives an empty string. Data lines are joined by a line feed, only one space after the
  // colon is dropped, and data that parses as JSON is stored as such. Names and ids are not
  // carried over to later events.
  const Case cases[] = {
      {"named, numbered and multi-line events",
       "event: update\nid: 1\ndata: {\"n\":1}\n\n: a comment\n\nid: 2\ndata: first line\n"
       "data:  second line\n\nretry: 1000\n\ndata\n\nevent: lonely\n\ndata: 42\r\n\r\n",
       R"([{"event":"update","id":"1","data":{"n":1}},{"id":"2","data":"first line\n second line"},)"
       R"({"data":""},{"data":42}])"},
      {"the last event needs no blank line, but its line needs its end",
       "data: a\n\ndata: b\ndata: c", R"([{"data":"a"},{"data":"b"}])"},
      {"[DONE] ends the stream", "data: x\ndata: [DONE]\n\ndata: y\n\n", R"([{"data":"x"}])"},
      {"an empty stream", "", "[]"},
      {"only comments and blank lines", ": ping\n\n\n", "[]"},
      {"a chat completion beside other events",
       "event: status\ndata: {\"step\":\"search\"}\n\n"
       "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
       "event: status\ndata: {\"step\":\"write\"}\n\n"
       "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
       R"({"id":"c1","object":"chat.completion","choices":[)" + hello +
           R"(],"events":[{"event":"status","data":{"step":"search"}},)"
           R"({"event":"status","data":{"step":"write"}}]})"},
      {"Anthropic-style frames, their keep-alive among them",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\"}}\n\n"
       "event: ping\ndata: {\"type\":\"ping\"}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":"
       "\"Hello\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       R"({"object":"chat.completion","choices":[)" + hello + "]}"},
      {"a keep-alive of a stream that is no chat", "data: {\"type\":\"ping\"}\n\n",
       R"([{"data":{"type":"ping"}}])"},
      {"a chunk written over two data lines",
       "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"Hello\"}}]}\n\n",
       R"({"object":"chat.completion","choices":[)" + hello + "]}"},
      {"an error report fails any stream",
       "data: {\"n\":1}\n\ndata: {\"error\":{\"message\":\"quota\"}}\n\n", "quota", true},
      {"another error member is data of a stream that is no chat",
       "data: {\"row\":1,\"error\":null}\n\n", R"([{"data":{"row":1,"error":null}}])"},
      {"and fails a chat",
       "data: {\"error\":\"boom\"}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
       "\"boom\"", true},
  };
  for (const auto& c : cases) {
    // A step one longer than the stream feeds it whole, and is still not zero when the stream is
    // empty.
    for (std::size_t step : {c.stream.size() + 1, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(step));
      SseReader reader(nullptr);
      // Stops once the reader has seen the end of the stream, as a caller would; what follows
      // [DONE] need not be fed.
      for (std::size_t at = 0; at < c.stream.size() && !reader.done(); at += step) {
        // A reported error does not fail the feed: it shows only in finish, so this must hold for
        // the failing cases as well.
        ASSERT_TRUE(reader.feed(std::string_view(c.stream).substr(at, step)));
      }
      // Also closes an event whose blank line never came, which is why "b" counts in the second
      // case.
      auto body = reader.finish();
      if (c.fails) {
        ASSERT_FALSE(body) << text_of(*body);
        EXPECT_EQ(body.error(), c.body);
      } else {
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(text_of(*body), c.body);
      }
    }
  }
}

// The listeners hear the text pieces and the other events as they arrive, in stream order.
TEST(EventStream, ListenersHearPiecesAndEventsInOrder) {
  std::vector<std::string> heard;
  const TextListener text = [&](std::string_view p) { heard.push_back("text " + std::string(p)); };
  const EventListener event = [&](const bj::value& e) { heard.push_back("event " + text_of(e)); };
  SseReader reader(&text, &event);
  ASSERT_TRUE(reader.feed("id: 7\ndata: one\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}"
                          "\n\nevent: x\ndata: two\ndata: lines\n\n"));
  // A chat chunk is heard only as text and not as an event as well. Each event comes whole, with
  // its data lines already joined.
  EXPECT_EQ(heard, (std::vector<std::string>{R"(event {"id":"7","data":"one"})", "text Hel",
                                             R"(event {"event":"x","data":"two\nlines"})"}));
  ASSERT_TRUE(reader.feed("data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: last\n"));
  // Three entries from the first feed and "text lo" make four.
  EXPECT_EQ(heard.size(), 4u);  // the last event waits for its blank line, or the stream's end
  // The end of the stream delivers the waiting event to the listener, not just to the body.
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(heard.back(), R"(event {"data":"last"})");
}

}  // namespace
}  // namespace corvane::http_client
