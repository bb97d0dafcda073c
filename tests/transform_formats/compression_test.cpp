/*
 * Tests compression and decompression at two levels: transforms that read a value from a JSON
 * document and store the result in it, and the byte functions beneath them. Refused transforms
 * must leave no result behind, and the size bounds are tried exactly at their edge and just past
 * it. The last two tests cover the accounting of decoded bytes, where a DecodedBytes object holds
 * room for its owner until it is destroyed, so the scopes and lifetimes of those objects are part
 * of the set-up. One test needs a gzip command on the machine.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/transform_compress.hpp"
#include "core/base64.hpp"
#include "core/uuid.hpp"
#include "document_files.hpp"
#include "run_async.hpp"
#include "transform_formats/compression.hpp"
#include "transform_formats/kinds.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;
using corvane::testing::run_async;

// Runs the transform to its end and returns its result; data is changed in place, so callers look
// there for the output.
tf::KindResult compress(json::value& data, corvane::config::TransformCompress t,
                        tf::FormatLimits limits = {}) {
  return run_async(tf::apply_compress(t, data, limits, corvane::Owner::node()));
}

// Takes one owner more than compress does: a client of the node, the kind of owner that the tests
// of decoded bytes in flight count against.
tf::KindResult decompress(json::value& data, corvane::config::TransformDecompress t,
                          tf::FormatLimits limits = {}) {
  return run_async(tf::apply_decompress(t, data, limits, corvane::Owner::node(),
                                        corvane::Owner::client_of(corvane::Owner::node(), "")));
}

std::string run_gunzip(const std::string& bytes) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char in_path[] = "/tmp/tf_gzip_XXXXXX";
  int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before gzip reads it.
  std::ofstream(in_path, std::ios::binary) << bytes;
  // Joining stderr to stdout puts gzip's own complaint into out, where a failed status check
  // prints it.
  std::string cmd = std::string("gzip -dc < ") + in_path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status covers the checksum and length that gzip verifies. EXPECT is needed here:
  // ASSERT cannot be used in a function that returns a value, and the file below must still be
  // removed.
  EXPECT_EQ(pclose(p), 0) << out;
  std::remove(in_path);
  return out;
}

TEST(Compress, GzipDecodesWithTheGzipCommandAndHasTheFixedHeader) {
  struct Case {
    std::uint32_t level;
    char extra_flags;
  };
  // Level 42 expects the same flag byte as level 9, so a level above the range is accepted and not
  // refused.
  for (Case c : {Case{0, 4}, Case{1, 4}, Case{6, 0}, Case{9, 2}, Case{42, 2}}) {
    json::value data = json::parse(R"({"text":"hello hello hello hello"})");
    corvane::config::TransformCompress t;
    t.value = "text";
    t.key = "packed";
    t.level = c.level;
    ASSERT_TRUE(compress(data, t)) << c.level;
    auto bytes = corvane::base64::decode(data.at("packed").as_string());
    ASSERT_TRUE(bytes);
    // Built from a list of characters because a string made from a literal would end at the first
    // zero byte. The four zero bytes before the extra flags are the gzip modification time;
    // keeping them zero lets equal input give equal output whenever it runs.
    const std::string header{'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00',
                             '\x00', '\x00', c.extra_flags, '\xff'};
    EXPECT_EQ(bytes->substr(0, 10), header) << c.level;
    EXPECT_EQ(run_gunzip(*bytes), "hello hello hello hello");
  }
}

TEST(Compress, EmptyStringGivesATwentyByteMemberThatDecompresses) {
  json::value data = json::parse(R"({"s":""})");
  corvane::config::TransformCompress t;
  t.value = "s";
  t.key = "z";
  ASSERT_TRUE(compress(data, t));
  // The ten-byte header, two bytes of empty deflate data and the eight-byte trailer of checksum
  // and size make 20.
  EXPECT_EQ(corvane::base64::decode(data.at("z").as_string())->size(), 20u);
  corvane::config::TransformDecompress d;
  d.value = "z";
  d.key = "back";
  ASSERT_TRUE(decompress(data, d));
  // An empty result is still stored as a string; it does not count as missing data.
  EXPECT_EQ(data.at("back"), json::value(""));
}

TEST(Compress, RoundTripsEveryAlgorithmAndEncoding) {
  // Outer spaces and capitals in an algorithm name must be accepted on both the compressing and
  // the decompressing side.
  for (const char* alg : {" GZ ", "zlib", "RAW", "deflate"}) {
    for (const char* enc : {"base64", "base64url", "hex"}) {
      json::value data = json::parse(R"({"a":[1,2,{"b":"ü"}]})");
      corvane::config::TransformCompress t;
      t.value = "";
      t.key = "z";
      t.algorithm = alg;
      t.encoding = enc;
      ASSERT_TRUE(compress(data, t)) << alg << enc;
      corvane::config::TransformDecompress d;
      d.value = "z";
      d.key = "back";
      d.algorithm = alg;
      // Text written with the url-safe alphabet is read back under the plain base64 name, so that
      // decoder has to take both alphabets.
      d.encoding = std::string(enc) == "base64url" ? "base64" : enc;
      d.json = true;
      ASSERT_TRUE(decompress(data, d)) << alg << enc;
      // The result equals the whole starting document without "z", so the input was taken before
      // the packed text was added. It compares as JSON because d.json has the decoded text parsed.
      EXPECT_EQ(data.at("back"), json::parse(R"({"a":[1,2,{"b":"ü"}]})")) << alg << enc;
    }
  }
}

TEST(Compress, PlacesTheResultByTheShapeOfTheData) {
  corvane::config::TransformCompress t;
  t.value = "";
  t.key = "a.b";
  json::value obj = json::parse(R"({"x":1})");
  ASSERT_TRUE(compress(obj, t));
  EXPECT_EQ(obj.as_object().size(), 2u);
  // The dot is part of the key: the result goes under the literal name "a.b", not into an object
  // "a".
  EXPECT_TRUE(obj.as_object().contains("a.b"));
  json::value arr = json::parse("[1,2]");
  ASSERT_TRUE(compress(arr, t));
  // An array has no place for a named key, so the packed string replaces the whole document.
  EXPECT_TRUE(arr.is_string());
}

TEST(Compress, RefusesWhatTheSettingsAndBoundsDoNotAllow) {
  tf::FormatLimits small;
  // The value "12345" just fits this bound, so the cases that use it fail because of their names,
  // while "123456" is one byte over.
  small.max_compress_bytes = 5;
  struct Case {
    std::string value;
    std::optional<std::string> algorithm;
    std::optional<std::string> encoding;
    std::string message;
  };
  // Messages quote a name as it was understood, trimmed and in lower case: " Brotli " is reported
  // as 'brotli'.
  const Case cases[] = {
      {"s", " Brotli ", std::nullopt, "unsupported algorithm 'brotli' — use gzip, zlib or deflate"},
      {"missing", std::nullopt, std::nullopt, "No data found: missing"},
      {"six", std::nullopt, std::nullopt, "input is 6 bytes, over the 5 byte compression limit"},
      {"s", std::nullopt, "B32", "unsupported encoding 'b32' — use base64, base64url or hex"},
  };
  for (const auto& c : cases) {
    json::value data = json::parse(R"({"s":"12345","six":"123456"})");
    const json::value before = data;
    corvane::config::TransformCompress t;
    t.value = c.value;
    t.key = "z";
    t.algorithm = c.algorithm;
    t.encoding = c.encoding;
    auto r = compress(data, t, small);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
    // A refusal must leave the document exactly as it was, with no partial or empty "z".
    EXPECT_EQ(data, before);
  }
}

TEST(Decompress, TheBoundStopsExpansionAtItsEdge) {
  // 1000 zero bytes compress to a few bytes: the output bound is what refuses them.
  const std::string zeros(1000, '0');
  auto packed = tf::compress_bytes(zeros, "gzip", 9);
  ASSERT_TRUE(packed);
  // The bound is inclusive: 1000 bytes pass a bound of 1000 and fail one of 999.
  for (std::uint64_t bound : {1000u, 999u}) {
    tf::FormatLimits limits;
    limits.max_compress_bytes = bound;
    // Boost.JSON reads a list of pairs that start with a string as an object, so this is {"z":
    // ...} and not a nested array.
    json::value data = {{"z", corvane::base64::encode(*packed)}};
    corvane::config::TransformDecompress d;
    d.value = "z";
    d.key = "out";
    auto r = decompress(data, d, limits);
    if (bound == 1000) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(data.at("out").as_string().size(), 1000u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "decompressed output exceeds the 999 byte limit — refusing to expand it");
      EXPECT_FALSE(data.as_object().contains("out"));
    }
  }
  // The cap holds while inflating: never more than bound + 1 bytes are produced.
  auto capped = tf::decompress_bytes(*packed, "gzip", 11);
  ASSERT_TRUE(capped);
  // Reaching the cap is not an error at this level: the first 11 of the 1000 bytes come back. A
  // caller that passes its bound plus one can therefore tell output that just fits from output
  // that is too long.
  EXPECT_EQ(capped->size(), 11u);
}

// Output is one decoded part: with a node input bound of 1 MiB, 4 MiB inflate and more does not,
// however little was sent (a gigabyte of the letter a is a megabyte of raw deflate).
TEST(Decompress, TheNodesInputBoundLimitsTheOutputToo) {
  tf::FormatLimits limits;
  // Four times this bound is 4,194,304 bytes, so the 4 MiB case lands exactly on the limit and
  // must still decode.
  limits.input_bound = 1 << 20;
  const struct {
    std::uint64_t mebibytes;
    const char* refusal;  // empty: decodes
  } cases[] = {
      {4, ""},
      {1024,
       "decompressed output exceeds the 4194304 byte limit — refusing to expand it (4 times the "
       "node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mebibytes);
    // The stream repeats one compressed mebibyte, so the gigabyte case never needs its full text
    // in memory here. raw.data has no zlib or gzip framing, and "deflate" below is the name that
    // reads it so.
    const auto raw = corvane::testing::deflate_repeated("", std::string(1 << 20, 'a'),
                                                        c.mebibytes, "");
    json::value data = {{"z", corvane::base64::encode(raw.data)}};
    corvane::config::TransformDecompress d;
    d.value = "z";
    d.key = "out";
    d.algorithm = "deflate";
    auto r = decompress(data, d, limits);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(data.at("out").as_string().size(), c.mebibytes << 20);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refusal);
      EXPECT_FALSE(data.as_object().contains("out"));
    }
  }
}

TEST(Decompress, ReportsBadInputInItsOwnWords) {
  auto gz = tf::compress_bytes("hi", "gzip", 6);
  auto latin1 = tf::compress_bytes("\xff\xfe", "gzip", 6);
  std::string corrupt = *gz;
  // A gzip member ends with four checksum bytes and four size bytes, so the fifth byte from the
  // end is the last of the checksum. XOR with a nonzero value is certain to change it.
  corrupt[corrupt.size() - 5] ^= 0x55;  // a CRC byte
  struct Case {
    std::string text;
    std::optional<std::string> encoding;
    std::optional<bool> json;
    std::string message;
  };
  // Each stage has its own wording: text decoding, the gzip container, UTF-8, then JSON. The bytes
  // 0xFF 0xFE compress and inflate without trouble and fail only at the UTF-8 step; "hi" gets past
  // that and fails as JSON.
  const Case cases[] = {
      {"abc", "hex", std::nullopt, "not valid hex: odd number of characters"},
      {"zz", "hex", std::nullopt, "not valid hex: invalid digit found in string"},
      {"a b", std::nullopt, std::nullopt, "not valid base64: Invalid symbol 32, offset 1."},
      {corvane::base64::encode("not gzip"), std::nullopt, std::nullopt,
       "not valid gzip data: invalid gzip header"},
      {corvane::base64::encode(corrupt), std::nullopt, std::nullopt,
       "not valid gzip data: corrupt gzip stream does not have a matching checksum"},
      {corvane::base64::encode(*latin1), std::nullopt, std::nullopt,
       "decompressed data is not UTF-8"},
      {corvane::base64::encode(*gz), std::nullopt, true,
       "decompressed data is not JSON: "},
  };
  for (const auto& c : cases) {
    json::value data = {{"z", c.text}};
    corvane::config::TransformDecompress d;
    d.value = "z";
    d.key = "out";
    d.encoding = c.encoding;
    d.json = c.json;
    auto r = decompress(data, d);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().substr(0, c.message.size()), c.message);
  }
}

TEST(Decompress, AcceptsTheLenientTextForms) {
  auto gz = tf::compress_bytes("payload", "gzip", 6);
  std::string trailing = *gz + "garbage after the member";
  std::string padded_url = corvane::base64::encode(*gz, corvane::base64::url_safe_no_pad);
  // Space around the text, missing padding, either alphabet and bytes after the gzip member are
  // all accepted under the one name base64url. A space inside the text is not, as the "a b" case
  // above shows.
  const std::string forms[] = {
      "  " + corvane::base64::encode(*gz) + "\n",
      corvane::base64::encode(*gz, corvane::base64::standard_no_pad),
      padded_url,
      corvane::base64::encode(trailing),
  };
  for (const auto& text : forms) {
    json::value data = {{"z", text}};
    corvane::config::TransformDecompress d;
    d.value = "z";
    d.key = "out";
    d.encoding = "base64url";
    auto r = decompress(data, d);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(data.at("out"), json::value("payload"));
  }
}

// The output a decode builds is held of the node's decoded bytes in flight: one client holds at
// most its share (four input bounds, a whole part), all of them together at most the node's bound
// (sixteen); a client past its share is refused while another's decode goes on, and what a
// decode held is given back once it ends.
TEST(DecodedInFlight, OneClientsDecodesNeverTakeAnothersRoom) {
  const std::uint64_t share = tf::decoded_in_flight_share();
  const std::uint64_t bound = tf::decoded_in_flight_bound();
  // The steps below rely on this ratio: four clients that each hold a full share use up the node's
  // bound.
  ASSERT_EQ(bound, 4 * share);
  const auto client = [](const char* address) {
    return corvane::Owner::client_of(corvane::Owner::node(), address);
  };
  const auto packed = tf::compress_bytes(std::string(1 << 20, 'z'), "gzip", 6);
  ASSERT_TRUE(packed);

  tf::DecodedBytes bomb(client("10.0.0.1"));
  EXPECT_TRUE(bomb.grow_to(share));
  EXPECT_FALSE(bomb.grow_to(share + 1));
  // A refused growth changes nothing; the holder keeps what it had before.
  EXPECT_EQ(bomb.held(), share);
  // A second holder for the same client: the share is counted per client, not per object, so
  // nothing is left for it.
  tf::DecodedBytes own(client("10.0.0.1"));
  // The 2 MiB cap is above the 1 MiB output, so the refusal can only come from the accounting.
  const auto refused = tf::decompress_bytes(*packed, "gzip", 2 << 20, &own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tf::decoded_in_flight_refusal(client("10.0.0.1")));
  EXPECT_EQ(own.held(), 0u);
  {
    // The inner scope gives this client's bytes back before the node is filled below. Were they
    // still held, the last of the three full shares would not fit.
    tf::DecodedBytes other(client("10.0.0.2"));
    const auto read = tf::decompress_bytes(*packed, "gzip", 2 << 20, &other);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 1u << 20);
    EXPECT_GE(other.held(), 1u << 20);
  }
  // The node's bound, every client within its share.
  std::vector<std::unique_ptr<tf::DecodedBytes>> full;
  // Together with bomb, which still holds its share, these three bring the node exactly to its
  // bound.
  for (const char* address : {"10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
    full.push_back(std::make_unique<tf::DecodedBytes>(client(address)));
    EXPECT_TRUE(full.back()->grow_to(share)) << address;
  }
  tf::DecodedBytes late(client("10.0.0.6"));
  // This client holds nothing yet, so it is the node's bound that refuses it and not its own
  // share.
  EXPECT_FALSE(tf::decompress_bytes(*packed, "gzip", 2 << 20, &late));
  full.pop_back();
  // Destroying one holder frees a whole share, and the same DecodedBytes object can be used again
  // after its refusal.
  EXPECT_TRUE(tf::decompress_bytes(*packed, "gzip", 2 << 20, &late));
  EXPECT_EQ(tf::decoded_in_flight_refusal(client("10.0.0.6")),
            "decoding refused: the data this node decodes at once would pass its bound of " +
                std::to_string(bound) + " bytes, of which one client holds at most " +
                std::to_string(share) +
                " (16 and 4 times the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)");
}

// On a managed node an organization's clients hold its share together: a bomb of one client of A
// takes A's whole share, so another client of A is refused (the refusal naming the
// organization's share) while a client of B decodes.
TEST(DecodedInFlight, AnOrganizationsClientsHoldOneShareTogether) {
  const std::uint64_t share = tf::decoded_in_flight_share();
  // Fresh random ids keep these organizations apart from each other and from owners used elsewhere
  // in the process.
  const auto a = corvane::Owner::organization(corvane::new_uuid_v4());
  const auto b = corvane::Owner::organization(corvane::new_uuid_v4());
  const auto packed = tf::compress_bytes(std::string(1 << 20, 'z'), "gzip", 6);
  ASSERT_TRUE(packed);
  tf::DecodedBytes bomb(corvane::Owner::client_of(a, "10.0.0.1"));
  ASSERT_TRUE(bomb.grow_to(share));
  tf::DecodedBytes own(corvane::Owner::client_of(a, "10.0.0.2"));
  const auto refused = tf::decompress_bytes(*packed, "gzip", 2 << 20, &own);
  ASSERT_FALSE(refused);
  // The numbers are the same as for a client on its own; just the words "one organization" differ.
  EXPECT_EQ(refused.error(),
            "decoding refused: the data this node decodes at once would pass its bound of " +
                std::to_string(tf::decoded_in_flight_bound()) +
                " bytes, of which one organization holds at most " + std::to_string(share) +
                " (16 and 4 times the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)");
  // The address is the one just refused under the other organization, so it is the organization
  // that decides whose share is used.
  tf::DecodedBytes other(corvane::Owner::client_of(b, "10.0.0.2"));
  const auto read = tf::decompress_bytes(*packed, "gzip", 2 << 20, &other);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 1u << 20);
}

}  // namespace
