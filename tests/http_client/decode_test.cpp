// Body decoding, header objects and chat-stream assembly.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/json_write.hpp"
#include "http_client/body_decode.hpp"
#include "http_client/chat_stream.hpp"

namespace corvane::http_client {
namespace {

namespace bj = boost::json;
using config::DataType;

std::string text_of(const bj::value& v) { return json::to_text(v); }

TEST(ParseBody, EmptyAndTextAndJson) {
  EXPECT_EQ(text_of(*parse_body_as("  \n", DataType::Text)), "\"\"");
  for (auto f : {DataType::Json, DataType::Ndjson, DataType::Csv, DataType::Xml})
    EXPECT_TRUE(parse_body_as(" ", f)->is_null());
  EXPECT_EQ(text_of(*parse_body_as(" a b ", DataType::Text)), "\" a b \"");
  EXPECT_EQ(text_of(*parse_body_as("{\"a\":1}", DataType::Json)), "{\"a\":1}");
  auto bad = parse_body_as("{\"a\":", DataType::Json);
  ASSERT_FALSE(bad);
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

TEST(ParseBody, CsvTypesFields) {
  auto rows = parse_body_as("id,name,ok\n1,\"a, b\",true\n2,x\n", DataType::Csv);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(text_of(*rows), "[{\"id\":1,\"name\":\"a, b\",\"ok\":true},{\"id\":2,\"name\":\"x\"}]");
  EXPECT_FALSE(parse_body_as("a\n\"open", DataType::Csv));
  // A byte-order mark before the header is no part of the first name.
  auto marked = parse_body_as("\xEF\xBB\xBFid,name\n1,x\n", DataType::Csv);
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(text_of(*marked), "[{\"id\":1,\"name\":\"x\"}]");
}

TEST(ParseBody, XmlTypesTextsAndAttributes) {
  auto v = parse_body_as(
      "<r id=\"007\" neg=\"-5\"><n> 42 </n><f>2.50</f><z>0123</z><zf>0.5</zf><b>true</b>"
      "<s>hello</s><p>+3</p><t a=\"1\">x</t><i>1</i><i>2</i><e/></r>",
      DataType::Xml);
  ASSERT_TRUE(v) << v.error();
  const auto& r = v->at("r").as_object();
  EXPECT_EQ(text_of(r.at("@id")), "7");
  ASSERT_TRUE(r.at("@neg").is_double());
  EXPECT_EQ(r.at("@neg").get_double(), -5.0);
  EXPECT_EQ(text_of(r.at("n")), "42");
  EXPECT_EQ(r.at("f").get_double(), 2.5);
  EXPECT_EQ(text_of(r.at("z")), "123");  // all digits: an integer, leading zeros and all
  EXPECT_EQ(r.at("zf").get_double(), 0.5);
  EXPECT_EQ(text_of(r.at("b")), "true");
  EXPECT_EQ(text_of(r.at("s")), "\"hello\"");
  EXPECT_EQ(text_of(r.at("p")), "3");
  EXPECT_EQ(text_of(r.at("t")), "{\"@a\":1,\"#text\":\"x\"}");
  EXPECT_EQ(text_of(r.at("i")), "[1,2]");
  EXPECT_TRUE(r.at("e").is_null());
  EXPECT_FALSE(parse_body_as("<a><b></a>", DataType::Xml));
}

TEST(HeadersToJson, RepeatsBecomeArraysAndOddBytesEmpty) {
  auto h = headers_to_json({{"Set-Cookie", "a=1"},
                            {"set-cookie", "b=2"},
                            {"SET-COOKIE", "c=3"},
                            {"X-Odd", "caf\xc3\xa9"},
                            {"X-Tab", "a\tb"}});
  EXPECT_EQ(text_of(h),
            "{\"set-cookie\":[\"a=1\",\"b=2\",\"c=3\"],\"x-odd\":\"\",\"x-tab\":\"a\\tb\"}");
}

TEST(GetJsonPath, DotsBracketsAndIndexes) {
  auto doc = bj::parse(R"({"a":{"b.c":[10,{"d":1}],"0":"zero"},"l":[5,6]})");
  EXPECT_EQ(text_of(*get_json_path(doc, "a['b.c'][1].d")), "1");
  EXPECT_EQ(text_of(*get_json_path(doc, "l.1")), "6");
  EXPECT_EQ(text_of(*get_json_path(doc, "l[+0]")), "5");
  EXPECT_EQ(text_of(*get_json_path(doc, "a.0")), "\"zero\"");
  EXPECT_FALSE(get_json_path(doc, "a[0]"));
  EXPECT_FALSE(get_json_path(doc, "l.5"));
  EXPECT_FALSE(get_json_path(doc, "l.0.x"));
  EXPECT_EQ(text_of(*get_json_path(doc, "")), text_of(doc));
}

std::expected<bj::value, std::string> assemble(std::initializer_list<const char*> lines,
                                               std::vector<std::string>* pieces = nullptr) {
  TextListener listener = [&](std::string_view p) {
    if (pieces) pieces->emplace_back(p);
  };
  SseReader reader(&listener);
  for (const char* l : lines) reader.feed(l);
  return finish_chat_stream(reader.take());
}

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
  EXPECT_EQ(pieces, (std::vector<std::string>{"", "Hel", "lo"}));
}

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
  EXPECT_EQ(err.error(), "rate limited");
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
  std::size_t kept = 45;
  for (; kept + piece.size() <= kMaxEventLine; kept += piece.size()) {
    ASSERT_TRUE(reader.feed(piece)) << kept;
  }
  ASSERT_TRUE(reader.feed(std::string(kMaxEventLine - kept, ' ') + "\n"));
  EXPECT_EQ(reader.take().content, "a");
  for (kept = 0; kept + piece.size() <= kMaxEventLine; kept += piece.size()) {
    ASSERT_TRUE(reader.feed(piece)) << kept;
  }
  const auto past = reader.feed(piece);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "an event line is longer than 1048576 bytes");
}

}  // namespace
}  // namespace corvane::http_client
