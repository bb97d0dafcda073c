/*
 * Checks the protobuf writer against bytes worked out by hand, and the OTLP trace encoding by
 * reading it back with the small test decoder. Decoded messages are walked by field number: field
 * 1 of the request is the resource spans, which hold the resource in 1 and the scope spans in 2;
 * those hold the scope in 1 and the spans in 2. Each level comes out as raw bytes and needs its
 * own decode call before its fields can be looked up.
 */
#include <gtest/gtest.h>

#include "proto_decode.hpp"
#include "telemetry/otlp_encode.hpp"
#include "telemetry/protobuf_writer.hpp"

namespace {

using namespace corvane::telemetry;
using namespace corvane::telemetry::testing;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Takes ints so that values above 0x7f can stand in the braces without a narrowing error; each is
// cut to one char.
std::string bytes_of(std::initializer_list<int> list) {
  std::string out;
  for (int byte : list) out.push_back(static_cast<char>(byte));
  return out;
}

TEST(ProtobufWriter, WireBytesMatchHandComputedEncoding) {
  ProtobufWriter writer;
  // The tag is 1 << 3 with wire type 0, so 0x08. 150 leaves 0x16 in its low seven bits, which
  // becomes 0x96 with the continuation bit, and the remaining 1 follows as 0x01.
  writer.varint(1, 150);
  // A negative number is sign-extended to 64 bits, so it takes ten bytes: nine groups of seven one
  // bits as 0xff, then the last bit as 0x01.
  writer.varint(2, static_cast<std::uint64_t>(std::int64_t{-1}));
  writer.fixed64(7, 0x0102030405060708ULL);
  // Field 16 is the first whose tag needs two bytes: 16 << 3 | 5 is 133, written as 0x85 0x01. The
  // value follows with its lowest byte first.
  writer.fixed32(16, 0x301);
  writer.bytes(5, "abc");
  ProtobufWriter nested;
  // A zero is written out and not skipped: the nested message is the two bytes 0x18 0x00, hence
  // the length 0x02 after the tag 0x7a.
  nested.varint(3, 0);
  writer.message(15, nested);
  EXPECT_EQ(writer.data(),
            bytes_of({0x08, 0x96, 0x01,                                                   //
                      0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,   //
                      0x39, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,               //
                      0x85, 0x01, 0x01, 0x03, 0x00, 0x00,                                 //
                      0x2a, 0x03, 'a', 'b', 'c',                                          //
                      0x7a, 0x02, 0x18, 0x00}));
}

// Leaves parent, kind, status and trace state at their defaults, which the root-span test relies
// on. The parsed ids are dereferenced unchecked, so the literals must stay valid hex of 32 and 16
// digits.
SpanData known_span(std::string scope, std::string name) {
  SpanData span;
  span.context.trace_id = *trace_id_from_hex("4bf92f3577b34da6a3ce929d0e0e4736");
  span.context.span_id = *span_id_from_hex("00f067aa0ba902b7");
  span.context.trace_flags = kSampledFlag;
  span.scope = std::move(scope);
  span.name = std::move(name);
  span.start_unix_nano = 1'000;
  span.end_unix_nano = 2'000;
  return span;
}

TEST(OtlpEncode, KnownSpanDecodesBackFieldByField) {
  SpanData span = known_span("corvane", "GET /orders");
  span.context.trace_state = "a=1";
  span.parent_span_id = *span_id_from_hex("1111111111111111");
  span.parent_remote = true;
  span.kind = SpanKind::Server;
  // One attribute for each kind of value. The empty string is there because it must still be
  // encoded as a present value: key_values renders it as "s:", but a value message without fields
  // as an empty text.
  span.attributes = {{"http.method", std::string("GET")},
                     {"ok", true},
                     {"count", std::int64_t{-3}},
                     {"ratio", 1.5},
                     {"empty", std::string()}};
  span.dropped_attributes = 2;
  span.events.push_back(SpanEvent{"retry", 1'500, {{"attempt", std::int64_t{2}}}, 0});
  SpanLink link;
  link.context.trace_id = *trace_id_from_hex("0123456789abcdef0123456789abcdef");
  link.context.span_id = *span_id_from_hex("2222222222222222");
  link.attributes = {{"why", std::string("batch")}};
  span.links.push_back(link);
  span.status = StatusCode::Error;
  span.status_message = "boom";

  const Resource resource{{"service.name", std::string("corvane-api")},
                          {"service.version", std::string("3.11.0")}};
  const std::string body = encode_export_request(resource, std::span(&span, 1));

  const auto request = decode(body);
  ASSERT_EQ(all(request, 1).size(), 1u);
  const auto resource_spans = decode(one(request, 1).bytes);
  const auto encoded_resource = decode(one(resource_spans, 1).bytes);
  EXPECT_EQ(key_values(encoded_resource, 1),
            (KeyValues{{"service.name", "s:corvane-api"}, {"service.version", "s:3.11.0"}}));

  const auto scope_spans = decode(one(resource_spans, 2).bytes);
  const auto scope = decode(one(scope_spans, 1).bytes);
  EXPECT_EQ(one(scope, 1).bytes, "corvane");
  const auto decoded = decode(one(scope_spans, 2).bytes);

  // 16 is the number of raw id bytes, which to_hex turns into 32 digits.
  EXPECT_EQ(to_hex(reinterpret_cast<const std::uint8_t*>(one(decoded, 1).bytes.data()), 16),
            "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(one(decoded, 2).bytes, bytes_of({0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7}));
  EXPECT_EQ(one(decoded, 3).bytes, "a=1");
  EXPECT_EQ(one(decoded, 4).bytes, std::string(8, '\x11'));
  EXPECT_EQ(one(decoded, 5).bytes, "GET /orders");
  EXPECT_EQ(one(decoded, 6).value, 2u);
  EXPECT_EQ(one(decoded, 7).wire, 1);
  EXPECT_EQ(one(decoded, 7).value, 1'000u);
  EXPECT_EQ(one(decoded, 8).value, 2'000u);
  EXPECT_EQ(key_values(decoded, 9),
            (KeyValues{{"http.method", "s:GET"},
                       {"ok", "b:1"},
                       {"count", "i:-3"},
                       {"ratio", "d:1.500000"},
                       {"empty", "s:"}}));
  EXPECT_EQ(one(decoded, 10).value, 2u);

  const auto event = decode(one(decoded, 11).bytes);
  EXPECT_EQ(one(event, 1).value, 1'500u);
  EXPECT_EQ(one(event, 2).bytes, "retry");
  EXPECT_EQ(key_values(event, 3), (KeyValues{{"attempt", "i:2"}}));
  // Field 12 is the count of dropped events; it is zero here and therefore left out, while the 2
  // dropped attributes above are written.
  EXPECT_FALSE(has(decoded, 12));

  const auto encoded_link = decode(one(decoded, 13).bytes);
  EXPECT_EQ(one(encoded_link, 2).bytes, std::string(8, '\x22'));
  EXPECT_EQ(key_values(encoded_link, 4), (KeyValues{{"why", "s:batch"}}));

  // Inside the status the message is field 2 and the code is field 3; Error travels as 2.
  const auto status = decode(one(decoded, 15).bytes);
  EXPECT_EQ(one(status, 2).bytes, "boom");
  EXPECT_EQ(one(status, 3).value, 2u);
  // Sampled, with "the parent is remote" known and set.
  EXPECT_EQ(one(decoded, 16).wire, 5);
  // 0x001 is the sampled flag, 0x100 says that the remote bit is meaningful and 0x200 is the
  // remote bit itself.
  EXPECT_EQ(one(decoded, 16).value, 0x301u);
}

TEST(OtlpEncode, RootSpanOmitsParentAndUnsetStatus) {
  const SpanData span = known_span("corvane", "root");
  const auto request = decode(encode_export_request({}, std::span(&span, 1)));
  const auto scope_spans = decode(one(decode(one(request, 1).bytes), 2).bytes);
  const auto decoded = decode(one(scope_spans, 2).bytes);
  // Trace state, parent id and status must be absent, not present and empty: an eight-byte zero
  // parent, for instance, would fail here.
  EXPECT_FALSE(has(decoded, 3));
  EXPECT_FALSE(has(decoded, 4));
  EXPECT_FALSE(has(decoded, 15));
  EXPECT_EQ(one(decoded, 6).value, 1u);
  // Sampled, and known not to have a remote parent: 0x100 stays while 0x200 is missing.
  EXPECT_EQ(one(decoded, 16).value, 0x101u);
}

TEST(OtlpEncode, SpansAreGroupedByScopeInFirstSeenOrder) {
  // The two "corvane" spans are kept apart by another scope on purpose. Grouping only neighbours
  // would give three groups; the expected result is two, with "c" joining "a" in the first.
  const SpanData spans[] = {known_span("corvane", "a"), known_span("other", "b"),
                            known_span("corvane", "c")};
  const auto request = decode(encode_export_request({}, spans));
  const auto resource_spans = decode(one(request, 1).bytes);
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const auto& field : all(resource_spans, 2)) {
    const auto scope_spans = decode(field.bytes);
    std::vector<std::string> names;
    for (const auto& span : all(scope_spans, 2)) names.push_back(one(decode(span.bytes), 5).bytes);
    grouped.emplace_back(one(decode(one(scope_spans, 1).bytes), 1).bytes, names);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
      {"corvane", {"a", "c"}}, {"other", {"b"}}};
  EXPECT_EQ(grouped, expected);
}

}  // namespace
