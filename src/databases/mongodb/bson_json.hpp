#pragma once
// MongoDB documents to and from JSON, over libbson's builders and iterators.
//
// JSON to BSON: null, booleans, strings and arrays map directly; every JSON integer becomes a
// 64-bit integer (one above 2^63 - 1 is refused); a number with a fraction or an exponent becomes
// a double. At every level an object that is exactly one Extended JSON (v2) type wrapper with
// valid content ("$oid", "$date", "$numberInt", "$numberLong", "$numberDouble",
// "$numberDecimal", "$binary", "$uuid", "$code" with or without "$scope", "$timestamp",
// "$regularExpression", "$dbPointer", "$symbol", "$minKey", "$maxKey", "$undefined") becomes the
// value it denotes; anything else, invalid wrappers included, stays a document.
//
// BSON to JSON: integers as plain numbers, doubles as numbers (NaN and the infinities as null),
// generic binary as an array of its bytes, every other special type in its wrapper form ("$oid",
// "$date" holding "$numberLong", "$numberDecimal", ...). A stored sub-document that is itself a
// valid wrapper reads back as the value it denotes.

#include <bson/bson.h>

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::databases::mongodb {

// One owned BSON document (or none), freed with it.
class BsonDoc {
 public:
  BsonDoc() = default;
  explicit BsonDoc(bson_t* doc) : doc_(doc) {}
  BsonDoc(BsonDoc&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  BsonDoc& operator=(BsonDoc&& other) noexcept {
    if (this != &other) {
      reset();
      doc_ = std::exchange(other.doc_, nullptr);
    }
    return *this;
  }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  ~BsonDoc() { reset(); }

  bson_t* get() const { return doc_; }
  bson_t* operator->() const { return doc_; }
  bson_t& operator*() const { return *doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  void reset() {
    if (doc_) bson_destroy(doc_);
    doc_ = nullptr;
  }
  bson_t* doc_ = nullptr;
};

inline BsonDoc new_bson() { return BsonDoc(bson_new()); }

// One document from an object, or from a string holding the JSON text of one. Failures:
// "JSON parsing error: ...", "BSON conversion error: ..." (a value that is not a document reads
// "Could not be serialized to Document, got <Type> instead"), "Expected a JSON object or JSON
// string, got: <compact JSON>".
std::expected<BsonDoc, std::string> document_from_json(const boost::json::value& input);

// Documents from an array of objects, or from a string holding the JSON text of one. Failures
// as above, with "Expected a JSON array or JSON string, got: <compact JSON>".
std::expected<std::vector<BsonDoc>, std::string> documents_from_json(
    const boost::json::value& input);

// One document as a JSON object, or "Failed to convert Document to Bson: ..." /
// "Failed to convert Bson to Value: ...".
std::expected<boost::json::value, std::string> document_to_json(const bson_t& document);

// One BSON value (where an iterator stands) as JSON, by the same forms.
std::expected<boost::json::value, std::string> bson_value_to_json(const bson_iter_t& at);

}  // namespace corvane::databases::mongodb
