// JSON to BSON and back for document operations. BSON built or read here goes through libbson's
// own Extended JSON reader and canonical writer, so the expected types are independent of ours.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "databases/mongodb/bson_json.hpp"

namespace corvane::databases::mongodb {
namespace {

namespace json = boost::json;

// Renders a document as compact text that the tests compare with string literals. libbson puts
// spaces around its punctuation, so the text is parsed and serialized again through Boost.JSON,
// which drops them and keeps the member order.
std::string canonical(const bson_t& doc) {
  std::size_t len = 0;
  char* text = bson_as_canonical_extended_json(&doc, &len);
  std::string out(text, len);
  // The text was allocated by libbson and has to go back through bson_free, after the copy into
  // `out`.
  bson_free(text);
  return json::serialize(json::parse(out));
}

// Builds a typed document without using the converter under test. EXPECT_NE is used because
// gtest's fatal ASSERT macros need a function returning void, so a reading error is recorded here
// and the caller goes on.
BsonDoc from_extended(std::string_view text) {
  bson_error_t error;
  // The length is passed explicitly because a string_view need not end in a null byte.
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &error);
  EXPECT_NE(doc, nullptr) << error.message;
  return BsonDoc(doc);
}

// Looks up a top-level member and gives its BSON type. A missing key gives BSON_TYPE_EOD, which no
// stored value has, so it shows up as a type mismatch in the caller.
bson_type_t member_type(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return BSON_TYPE_EOD;
  return bson_iter_type(&it);
}

// 24 hex digits, the length of a 12-byte ObjectId, so a `$oid` wrapper around it is valid.
constexpr std::string_view kOid = "5f1e2d3c4b5a69788796a5b4";

// Puts each input under member "a", converts the whole object and checks both the BSON type and
// the canonical text. The text alone would not do: an int64 5 and a sub-document holding the
// string member `$numberLong` both print as {"$numberLong":"5"}, and only the type tells them
// apart.
TEST(DocumentFromJson, ValuesAndWrappersBecomeTheirBsonTypes) {
  struct Case {
    std::string input;     // the value of member "a"
    bson_type_t type;      // its BSON type after conversion
    std::string expected;  // libbson's canonical form of {"a": ...}
  };
  const std::string oid(kOid);
  // A plain JSON integer becomes an int64 however small it is, while 10.0 stays a double because
  // Boost.JSON keeps the two kinds apart. The same rule holds inside `$scope`, where x comes out
  // as `$numberLong`. Both `$date` spellings give the same milliseconds: 2023-11-14T22:13:20.123Z
  // is 1700000000123. Among the rows that stay documents, 2147483648 is 2^31, one more than an
  // int32 holds.
  const Case cases[] = {
      {"5", BSON_TYPE_INT64, R"({"a":{"$numberLong":"5"}})"},
      {"9223372036854775807", BSON_TYPE_INT64, R"({"a":{"$numberLong":"9223372036854775807"}})"},
      {"-3", BSON_TYPE_INT64, R"({"a":{"$numberLong":"-3"}})"},
      {"1.5", BSON_TYPE_DOUBLE, R"({"a":{"$numberDouble":"1.5"}})"},
      {"10.0", BSON_TYPE_DOUBLE, R"({"a":{"$numberDouble":"10.0"}})"},
      {"null", BSON_TYPE_NULL, R"({"a":null})"},
      {"[true,\"x\"]", BSON_TYPE_ARRAY, R"({"a":[true,"x"]})"},
      {R"({"$oid":")" + oid + R"("})", BSON_TYPE_OID, R"({"a":{"$oid":")" + oid + R"("}})"},
      {R"({"$date":{"$numberLong":"1700000000123"}})", BSON_TYPE_DATE_TIME,
       R"({"a":{"$date":{"$numberLong":"1700000000123"}}})"},
      {R"({"$date":"2023-11-14T22:13:20.123Z"})", BSON_TYPE_DATE_TIME,
       R"({"a":{"$date":{"$numberLong":"1700000000123"}}})"},
      {R"({"$numberInt":"7"})", BSON_TYPE_INT32, R"({"a":{"$numberInt":"7"}})"},
      {R"({"$numberLong":"-8"})", BSON_TYPE_INT64, R"({"a":{"$numberLong":"-8"}})"},
      {R"({"$numberDouble":"NaN"})", BSON_TYPE_DOUBLE, R"({"a":{"$numberDouble":"NaN"}})"},
      {R"({"$numberDouble":"-Infinity"})", BSON_TYPE_DOUBLE,
       R"({"a":{"$numberDouble":"-Infinity"}})"},
      {R"({"$numberDecimal":"1.10"})", BSON_TYPE_DECIMAL128, R"({"a":{"$numberDecimal":"1.10"}})"},
      {R"({"$binary":{"base64":"AQID","subType":"80"}})", BSON_TYPE_BINARY,
       R"({"a":{"$binary":{"base64":"AQID","subType":"80"}}})"},
      {R"({"$uuid":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"})", BSON_TYPE_BINARY,
       R"({"a":{"$binary":{"base64":"Dx4tPEtaSXiHlqW0w9Lh8A==","subType":"04"}}})"},
      {R"j({"$code":"f()"})j", BSON_TYPE_CODE, R"j({"a":{"$code":"f()"}})j"},
      {R"j({"$code":"f(x)","$scope":{"x":1}})j", BSON_TYPE_CODEWSCOPE,
       R"j({"a":{"$code":"f(x)","$scope":{"x":{"$numberLong":"1"}}}})j"},
      {R"({"$timestamp":{"t":10,"i":2}})", BSON_TYPE_TIMESTAMP,
       R"({"a":{"$timestamp":{"t":10,"i":2}}})"},
      {R"({"$regularExpression":{"pattern":"^a","options":"i"}})", BSON_TYPE_REGEX,
       R"({"a":{"$regularExpression":{"pattern":"^a","options":"i"}}})"},
      {R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":")" + oid + R"("}}})", BSON_TYPE_DBPOINTER,
       R"({"a":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":")" + oid + R"("}}}})"},
      {R"({"$symbol":"s"})", BSON_TYPE_SYMBOL, R"({"a":{"$symbol":"s"}})"},
      {R"({"$minKey":1})", BSON_TYPE_MINKEY, R"({"a":{"$minKey":1}})"},
      {R"({"$maxKey":1})", BSON_TYPE_MAXKEY, R"({"a":{"$maxKey":1}})"},
      {R"({"$undefined":true})", BSON_TYPE_UNDEFINED, R"({"a":{"$undefined":true}})"},
      // Wrappers whose content is not valid, or with members beside them, stay documents.
      {R"({"$oid":"xyz"})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$oid":")" + oid + R"(","x":1})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$numberInt":"2147483648"})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$numberInt":5})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$numberLong":"5x"})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$date":{"$numberLong":"1","x":2}})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$binary":{"base64":"!!","subType":"00"}})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$timestamp":{"t":-1,"i":2}})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$minKey":2})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$undefined":false})", BSON_TYPE_DOCUMENT, ""},
      {R"({"$ne":null})", BSON_TYPE_DOCUMENT, ""},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"a":)" + c.input + "}";
    auto doc = document_from_json(json::parse(text));
    // ASSERT ends the test here, since the checks below dereference the result.
    ASSERT_TRUE(doc) << text << ": " << doc.error();
    EXPECT_EQ(member_type(**doc, "a"), c.type) << text;
    // A row with an empty expected text is checked for its type alone.
    if (!c.expected.empty()) {
      EXPECT_EQ(canonical(**doc), c.expected) << text;
    }
  }
}

// Covers inputs that cannot become a document. A string input is read as JSON text first and the
// value found in it is judged, so "[1,2]" is refused as an Array. Wrappers count as their typed
// value at the top level too, hence ObjectId and Int64 in the messages. A number, array or null
// given directly is refused earlier, with a message that quotes the input.
TEST(DocumentFromJson, RefusalsNameWhatWasGiven) {
  struct Case {
    json::value input;
    std::string message;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {json::parse(R"({"a":[1,9223372036854775808]})"),
       "BSON conversion error: BSON does not support unsigned integers: 9223372036854775808 is "
       "above the largest 64-bit integer"},
      {json::string("[1,2]"),
       "BSON conversion error: Could not be serialized to Document, got Array instead"},
      {json::string("\"text\""),
       "BSON conversion error: Could not be serialized to Document, got String instead"},
      {json::string(R"({"$oid":"5f1e2d3c4b5a69788796a5b4"})"),
       "BSON conversion error: Could not be serialized to Document, got ObjectId instead"},
      {json::parse(R"({"$numberLong":"5"})"),
       "BSON conversion error: Could not be serialized to Document, got Int64 instead"},
      {json::string("{nope"), "JSON parsing error: ..."},
      {json::value(5), "Expected a JSON object or JSON string, got: 5"},
      {json::parse("[1]"), "Expected a JSON object or JSON string, got: [1]"},
      {json::value(nullptr), "Expected a JSON object or JSON string, got: null"},
  };
  for (const auto& c : cases) {
    auto doc = document_from_json(c.input);
    ASSERT_FALSE(doc) << json::serialize(c.input);
    if (c.message.ends_with("...")) {
      // Drops the three dots before comparing, so "JSON parsing error: ..." checks the first 20
      // characters and leaves the parser's own wording open.
      EXPECT_TRUE(doc.error().starts_with(c.message.substr(0, c.message.size() - 3))) << doc.error();
    } else {
      EXPECT_EQ(doc.error(), c.message);
    }
  }
  // 2^63 - 1 is the largest integer taken.
  EXPECT_TRUE(document_from_json(json::parse(R"({"a":9223372036854775807})")));
}

// The list may come as an array or as a string holding one, but its elements must be objects. One
// bad element fails the whole call: [{"a":1},"{}"] gives an error and not a list of one.
TEST(DocumentsFromJson, ListsOfObjectsOnly) {
  auto listed = documents_from_json(json::string(R"([{"a":1},{"b":"x"}])"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(canonical(*(*listed)[1]), R"({"b":"x"})");
  // An empty array is a success with no documents, not an error.
  auto empty = documents_from_json(json::parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(documents_from_json(json::parse(R"({"a":1})")).error(),
            R"(Expected a JSON array or JSON string, got: {"a":1})");
  EXPECT_EQ(documents_from_json(json::parse("[1]")).error(),
            "BSON conversion error: Could not be serialized to Document, got Int64 instead");
  // A string element is not read as JSON text.
  EXPECT_EQ(documents_from_json(json::parse(R"([{"a":1},"{}"])")).error(),
            "BSON conversion error: Could not be serialized to Document, got String instead");
  EXPECT_TRUE(documents_from_json(json::string("[")).error().starts_with("JSON parsing error: "));
}

// Starts from BSON values made by libbson and checks the plain JSON they turn into. Both integer
// widths become bare numbers, NaN and infinity become null because JSON has no form for them, and
// binary of subtype 00 becomes an array of byte values while subtypes 04 and 80 keep their
// `$binary` wrapper.
TEST(DocumentToJson, EveryTypeInItsJsonForm) {
  const std::string oid(kOid);
  // The raw strings use the delimiter j because "f()" contains a parenthesis followed by a quote,
  // which would end a plain raw literal. The `ts` time is 2^32 - 1, the largest unsigned 32-bit
  // value, which would come out as -1 if read as signed.
  auto doc = from_extended(R"j({
    "i": {"$numberInt": "5"}, "l": {"$numberLong": "-6"}, "f": {"$numberDouble": "1.5"},
    "nan": {"$numberDouble": "NaN"}, "inf": {"$numberDouble": "-Infinity"},
    "s": "x", "b": true, "n": null, "arr": [1, {"k": {"$numberLong": "2"}}],
    "oid": {"$oid": ")j" + oid + R"j("},
    "date": {"$date": {"$numberLong": "1700000000123"}},
    "dec": {"$numberDecimal": "1.10"},
    "bin0": {"$binary": {"base64": "AQID", "subType": "00"}},
    "bin4": {"$binary": {"base64": "Dx4tPEtaSXiHlqW0w9Lh8A==", "subType": "04"}},
    "bin80": {"$binary": {"base64": "/w==", "subType": "80"}},
    "re": {"$regularExpression": {"pattern": "^a", "options": "i"}},
    "ts": {"$timestamp": {"t": 4294967295, "i": 2}},
    "code": {"$code": "f()"},
    "scoped": {"$code": "g()", "$scope": {"x": {"$numberInt": "1"}}},
    "sym": {"$symbol": "s"}, "undef": {"$undefined": true},
    "min": {"$minKey": 1}, "max": {"$maxKey": 1},
    "ptr": {"$dbPointer": {"$ref": "db.c", "$id": {"$oid": ")j" + oid + R"j("}}}
  })j");
  auto out = document_to_json(*doc);
  ASSERT_TRUE(out) << out.error();
  // Compared as text, so members must stand in the order of the input. 1.5E0 is how Boost.JSON
  // writes the double 1.5.
  const std::string expected =
      R"({"i":5,"l":-6,"f":1.5E0,"nan":null,"inf":null,"s":"x","b":true,"n":null,)"
      R"("arr":[1,{"k":2}],"oid":{"$oid":")" + oid + R"("},)"
      R"("date":{"$date":{"$numberLong":"1700000000123"}},"dec":{"$numberDecimal":"1.10"},)"
      R"("bin0":[1,2,3],"bin4":{"$binary":{"base64":"Dx4tPEtaSXiHlqW0w9Lh8A==","subType":"04"}},)"
      R"("bin80":{"$binary":{"base64":"/w==","subType":"80"}},)"
      R"("re":{"$regularExpression":{"pattern":"^a","options":"i"}},)"
      R"j("ts":{"$timestamp":{"t":4294967295,"i":2}},"code":{"$code":"f()"},)j"
      R"j("scoped":{"$code":"g()","$scope":{"x":1}},"sym":{"$symbol":"s"},)j"
      R"("undef":{"$undefined":true},"min":{"$minKey":1},"max":{"$maxKey":1},)"
      R"("ptr":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":")" + oid + R"("}}}})";
  EXPECT_EQ(json::serialize(*out), expected);
}

TEST(DocumentToJson, StoredWrapperDocumentsReadBackAsTheirValues) {
  // Sub-documents built member by member, so they are documents in BSON, not typed values.
  BsonDoc doc = new_bson();
  // Reused for each sub-document: every BEGIN sets it up afresh, and the matching end call must
  // run before the parent is appended to again.
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "long", &child);
  BSON_APPEND_UTF8(&child, "$numberLong", "5");
  bson_append_document_end(doc.get(), &child);
  // "five" is not a number, so this wrapper is expected back as an ordinary object.
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "bad", &child);
  BSON_APPEND_UTF8(&child, "$numberLong", "five");
  bson_append_document_end(doc.get(), &child);
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "date", &child);
  bson_t inner;
  BSON_APPEND_DOCUMENT_BEGIN(&child, "$date", &inner);
  BSON_APPEND_UTF8(&inner, "$numberLong", "7");
  // Closed from the inside out: `inner` into `child`, then `child` into the document.
  bson_append_document_end(&child, &inner);
  bson_append_document_end(doc.get(), &child);
  auto out = document_to_json(*doc);
  ASSERT_TRUE(out) << out.error();
  // The date keeps its inner `$numberLong` wrapper, as that is the JSON form of a date; turning
  // the inner part into a number first would give {"$date":7}.
  EXPECT_EQ(json::serialize(*out),
            R"({"long":5,"bad":{"$numberLong":"five"},"date":{"$date":{"$numberLong":"7"}}})");
}

TEST(DocumentToJson, InvalidUtf8IsAConversionFailure) {
  BsonDoc doc = new_bson();
  // The bytes ff and fe never occur in valid UTF-8. The append does not check the encoding, so the
  // error arises only when the document is converted.
  BSON_APPEND_UTF8(doc.get(), "s", "\xff\xfe");
  auto out = document_to_json(*doc);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Failed to convert Bson to Value: ")) << out.error();
}

}  // namespace
}  // namespace corvane::databases::mongodb
