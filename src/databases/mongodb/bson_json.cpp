/*
 * Converts JSON values to libbson documents and back, with Special as the neutral form that both
 * directions share for typed values. Inbound, convert_document hands an object to append_members,
 * which recurses through append_json and tries read_wrapper on nested objects before opening a
 * sub-document. Outbound, members_to_json and iter_to_json recurse over iterators, and
 * special_to_json writes the typed values. read_wrapper also runs on converted output, so a stored
 * document shaped like a wrapper reads back as the value it denotes. Failures travel up as text in
 * std::expected, and the first one ends the conversion.
 */
#include "databases/mongodb/bson_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/rfc3339.hpp"
#include "core/uuid.hpp"

namespace corvane::databases::mongodb {

namespace json = boost::json;

namespace {

// A value of one of the special BSON types, as a wrapper denotes it or as a document holds it.
struct Special {
  // Selects which of the fields below carry meaning; the others keep their defaults.
  bson_type_t type = BSON_TYPE_EOD;
  std::int64_t integer = 0;     // Int32, Int64, DateTime
  double number = 0;            // Double
  bson_oid_t oid{};             // ObjectId, DBPointer
  bson_decimal128_t decimal{};  // Decimal128
  std::uint32_t time = 0;       // Timestamp
  std::uint32_t increment = 0;  // Timestamp
  // Binary bytes may include NUL, so for them the size counts, not a terminator.
  std::string text;             // code, symbol, regex pattern, DBPointer namespace, binary bytes
  std::string options;          // regex options
  std::uint8_t subtype = 0;     // Binary
  json::object scope;           // code with scope
};

const char* type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "Double";
    case BSON_TYPE_UTF8: return "String";
    case BSON_TYPE_DOCUMENT: return "Document";
    case BSON_TYPE_ARRAY: return "Array";
    case BSON_TYPE_BINARY: return "Binary";
    case BSON_TYPE_UNDEFINED: return "Undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "Boolean";
    case BSON_TYPE_DATE_TIME: return "DateTime";
    case BSON_TYPE_NULL: return "Null";
    case BSON_TYPE_REGEX: return "RegularExpression";
    case BSON_TYPE_DBPOINTER: return "DbPointer";
    case BSON_TYPE_CODE: return "JavaScriptCode";
    case BSON_TYPE_SYMBOL: return "Symbol";
    case BSON_TYPE_CODEWSCOPE: return "JavaScriptCodeWithScope";
    case BSON_TYPE_INT32: return "Int32";
    case BSON_TYPE_TIMESTAMP: return "Timestamp";
    case BSON_TYPE_INT64: return "Int64";
    case BSON_TYPE_DECIMAL128: return "Decimal128";
    case BSON_TYPE_MAXKEY: return "MaxKey";
    case BSON_TYPE_MINKEY: return "MinKey";
    default: return "Unknown";
  }
}

std::string not_a_document(bson_type_t type) {
  return std::string("Could not be serialized to Document, got ") + type_name(type) + " instead";
}

std::string unsigned_refused(std::uint64_t value) {
  return "BSON does not support unsigned integers: " + std::to_string(value) +
         " is above the largest 64-bit integer";
}

std::string too_large() { return "document too large"; }

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// Guards text that BSON stores NUL-terminated, such as member names and regex patterns: an
// embedded NUL would end it early.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Reads a number only if it takes up the whole text. "12x" stops at the x and is refused, as are
// an empty text, a leading plus sign or space, and a value out of range for T, such as
// "2147483648" for a 32-bit integer.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T out{};
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, out);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return out;
}

// A JSON integer that BSON can hold; nothing for doubles and integers above 2^63 - 1.
std::optional<std::int64_t> json_integer(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The unsigned kind can hold small values too, so the value decides, not the kind:
  // 9223372036854775807 passes and 9223372036854775808 does not.
  if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

std::optional<double> double_text(std::string_view text) {
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // std::from_chars also accepts spellings such as "inf" and "nan" in either letter case. This
  // filter leaves the three exact words above as the only non-finite forms. "1e+5" passes, while
  // "1e400" gets through the filter and is then refused as out of range.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  return whole_number<double>(text);
}

bool read_oid(const json::value& v, bson_oid_t& out) {
  if (!v.is_string()) return false;
  const auto& s = v.get_string();
  // bson_oid_init_from_string expects valid input, so the 24 hex digits are confirmed first; on
  // failure out stays untouched.
  if (s.size() != 24 || !bson_oid_is_valid(s.data(), s.size())) return false;
  bson_oid_init_from_string(&out, s.c_str());
  return true;
}

// The value of an object's single member if it has this key, otherwise null. The pointer refers
// into v and is valid only while v lives unchanged.
const json::value* only_member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto& o = v.get_object();
  if (o.size() != 1 || o.begin()->key() != key) return nullptr;
  return &o.begin()->value();
}

// The two members of an object that has exactly these two.
std::optional<std::pair<const json::value*, const json::value*>> member_pair(
    const json::value& v, std::string_view first, std::string_view second) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  // Keys within an object are unique, so a size of two with both names found rules out extra
  // members. The order of the members doesn't matter.
  if (o.size() != 2) return std::nullopt;
  const auto* a = o.if_contains(first);
  const auto* b = o.if_contains(second);
  if (!a || !b) return std::nullopt;
  return std::make_pair(a, b);
}

const json::string* plain_text(const json::value& v) {
  if (!v.is_string() || has_nul(view(v.get_string()))) return nullptr;
  return &v.get_string();
}

// Accepts three spellings of an instant in milliseconds since the Unix epoch: {"$numberLong":
// "1000"}, the plain integer 1000, or an RFC 3339 string. A plain integer must be accepted for
// reading back as well, because iter_to_json has already turned an inner $numberLong into a number
// by the time the outer $date is examined.
std::optional<std::int64_t> date_millis(const json::value& v) {
  if (const auto* canonical = only_member(v, "$numberLong")) {
    if (!canonical->is_string()) return std::nullopt;
    return whole_number<std::int64_t>(view(canonical->get_string()));
  }
  if (v.is_string()) {
    auto instant = rfc3339::parse(view(v.get_string()));
    if (!instant) return std::nullopt;
    return instant->unix_millis();
  }
  return json_integer(v);
}

// Used for both halves of a timestamp: 4294967295 is the largest value accepted, and negatives,
// fractions and strings are refused.
std::optional<std::uint32_t> u32(const json::value& v) {
  auto n = json_integer(v);
  if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Checks only the length and the hyphen positions, so that just the 8-4-4-4-12 layout reaches
// parse_uuid, which judges the rest. The length test comes first because the loop indexes up to
// 23.
bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t k : {8u, 13u, 18u, 23u}) {
    if (s[k] != '-') return false;
  }
  return true;
}

// The value an object denotes when it is exactly one Extended JSON wrapper with valid content.
std::optional<Special> read_wrapper(const json::object& o) {
  // An empty result means "not a wrapper" and is no error: callers then treat the object as an
  // ordinary document. {"$oid": "xyz"} is therefore stored as a document with a member named $oid.
  // No wrapper has more than two members, so larger objects leave at once.
  if (o.empty() || o.size() > 2) return std::nullopt;
  Special s;
  // Code with scope is the only wrapper with two top-level members. The scope stays JSON here and
  // is converted in append_special, so an error inside it shows up there and doesn't make the
  // object a plain document.
  if (o.size() == 2) {
    const auto* code = o.if_contains("$code");
    const auto* scope = o.if_contains("$scope");
    if (!code || !scope || !plain_text(*code) || !scope->is_object()) return std::nullopt;
    s.type = BSON_TYPE_CODEWSCOPE;
    s.text = view(code->get_string());
    s.scope = scope->get_object();
    return s;
  }
  const std::string_view key = o.begin()->key();
  const json::value& v = o.begin()->value();
  // Lets ordinary one-member objects leave before the chain of key comparisons.
  if (key.size() < 2 || key[0] != '$') return std::nullopt;
  if (key == "$oid") {
    if (!read_oid(v, s.oid)) return std::nullopt;
    s.type = BSON_TYPE_OID;
  } else if (key == "$date") {
    auto millis = date_millis(v);
    if (!millis) return std::nullopt;
    s.type = BSON_TYPE_DATE_TIME;
    s.integer = *millis;
  } else if (key == "$numberInt") {
    // The number must arrive as text: {"$numberInt": 5} stays a document, {"$numberInt": "5"}
    // becomes an Int32.
    if (!v.is_string()) return std::nullopt;
    auto n = whole_number<std::int32_t>(view(v.get_string()));
    if (!n) return std::nullopt;
    s.type = BSON_TYPE_INT32;
    s.integer = *n;
  } else if (key == "$numberLong") {
    if (!v.is_string()) return std::nullopt;
    auto n = whole_number<std::int64_t>(view(v.get_string()));
    if (!n) return std::nullopt;
    s.type = BSON_TYPE_INT64;
    s.integer = *n;
  } else if (key == "$numberDouble") {
    if (!v.is_string()) return std::nullopt;
    auto d = double_text(view(v.get_string()));
    if (!d) return std::nullopt;
    s.type = BSON_TYPE_DOUBLE;
    s.number = *d;
  } else if (key == "$numberDecimal") {
    // Ruling out NUL first keeps c_str() and the length passed below in agreement about where the
    // text ends.
    if (!plain_text(v)) return std::nullopt;
    const auto& text = v.get_string();
    if (!bson_decimal128_from_string_w_len(text.c_str(), int(text.size()), &s.decimal)) {
      return std::nullopt;
    }
    s.type = BSON_TYPE_DECIMAL128;
  } else if (key == "$binary") {
    auto parts = member_pair(v, "base64", "subType");
    if (!parts || !parts->first->is_string() || !parts->second->is_string()) return std::nullopt;
    const std::string_view sub = view(parts->second->get_string());
    // One or two hex digits, so "4" and "04" both give 4 and "80" gives 128. Two digits can't
    // exceed 255, so the 8-bit result never overflows; "0x" is refused because parsing stops at
    // the x.
    if (sub.empty() || sub.size() > 2) return std::nullopt;
    std::uint8_t subtype = 0;
    auto [at, ec] = std::from_chars(sub.data(), sub.data() + sub.size(), subtype, 16);
    if (ec != std::errc() || at != sub.data() + sub.size()) return std::nullopt;
    auto bytes = base64::decode(view(parts->first->get_string()));
    if (!bytes) return std::nullopt;
    s.type = BSON_TYPE_BINARY;
    s.subtype = subtype;
    s.text = std::move(*bytes);
  } else if (key == "$uuid") {
    if (!v.is_string() || !hyphenated_uuid(view(v.get_string()))) return std::nullopt;
    auto uuid = parse_uuid(view(v.get_string()));
    if (!uuid) return std::nullopt;
    // Stored as binary with the UUID subtype. Nothing records that it came from $uuid, so
    // special_to_json writes it back as $binary with "subType" "04".
    s.type = BSON_TYPE_BINARY;
    s.subtype = BSON_SUBTYPE_UUID;
    s.text.assign(reinterpret_cast<const char*>(uuid->bytes.data()), uuid->bytes.size());
  } else if (key == "$code") {
    if (!plain_text(v)) return std::nullopt;
    s.type = BSON_TYPE_CODE;
    s.text = view(v.get_string());
  } else if (key == "$timestamp") {
    auto parts = member_pair(v, "t", "i");
    if (!parts) return std::nullopt;
    auto t = u32(*parts->first);
    auto i = u32(*parts->second);
    if (!t || !i) return std::nullopt;
    s.type = BSON_TYPE_TIMESTAMP;
    s.time = *t;
    s.increment = *i;
  } else if (key == "$regularExpression") {
    auto parts = member_pair(v, "pattern", "options");
    if (!parts || !plain_text(*parts->first) || !plain_text(*parts->second)) return std::nullopt;
    s.type = BSON_TYPE_REGEX;
    s.text = view(parts->first->get_string());
    s.options = view(parts->second->get_string());
  } else if (key == "$dbPointer") {
    auto parts = member_pair(v, "$ref", "$id");
    if (!parts || !plain_text(*parts->first)) return std::nullopt;
    // The id has to be a full {"$oid": ...} wrapper of its own; a bare hex string leaves the whole
    // object a document.
    const auto* id = only_member(*parts->second, "$oid");
    if (!id || !read_oid(*id, s.oid)) return std::nullopt;
    s.type = BSON_TYPE_DBPOINTER;
    s.text = view(parts->first->get_string());
  } else if (key == "$symbol") {
    // Unlike $code, this accepts text with an embedded NUL.
    if (!v.is_string()) return std::nullopt;
    s.type = BSON_TYPE_SYMBOL;
    s.text = view(v.get_string());
  } else if (key == "$minKey" || key == "$maxKey") {
    // An empty optional compares unequal to 1, so this one test refuses both other integers and
    // values that are no integer, such as "1" or 1.0.
    if (json_integer(v) != 1) return std::nullopt;
    s.type = key == "$minKey" ? BSON_TYPE_MINKEY : BSON_TYPE_MAXKEY;
  } else if (key == "$undefined") {
    if (!v.is_bool() || !v.get_bool()) return std::nullopt;
    s.type = BSON_TYPE_UNDEFINED;
  } else {
    return std::nullopt;
  }
  return s;
}

// ---- JSON to BSON

std::expected<void, std::string> append_json(bson_t* parent, std::string_view key,
                                             const json::value& v);

// Stops at the first member that fails and leaves those before it in doc, so on failure the caller
// has to give up the document.
std::expected<void, std::string> append_members(bson_t* doc, const json::object& o) {
  for (const auto& member : o) {
    auto r = append_json(doc, member.key(), member.value());
    if (!r) return r;
  }
  return {};
}

// Appends one typed value by filling the matching branch of libbson's value union. Its pointers
// only borrow from s and from scope; bson_append_value copies the bytes into parent, so nothing
// needs to outlive this call. The const_casts exist because the union's pointers are not const,
// and the append doesn't write through them.
std::expected<void, std::string> append_special(bson_t* parent, std::string_view key,
                                                const Special& s) {
  bson_value_t value{};
  value.value_type = s.type;
  // Declared outside the switch because v_codewscope points into its buffer until the append at
  // the end; inside the case it would be freed too early.
  BsonDoc scope;
  switch (s.type) {
    case BSON_TYPE_OID: value.value.v_oid = s.oid; break;
    case BSON_TYPE_DATE_TIME: value.value.v_datetime = s.integer; break;
    // Loses nothing: read_wrapper parsed an Int32 as a 32-bit number before widening it.
    case BSON_TYPE_INT32: value.value.v_int32 = static_cast<std::int32_t>(s.integer); break;
    case BSON_TYPE_INT64: value.value.v_int64 = s.integer; break;
    case BSON_TYPE_DOUBLE: value.value.v_double = s.number; break;
    case BSON_TYPE_DECIMAL128: value.value.v_decimal128 = s.decimal; break;
    case BSON_TYPE_BINARY:
      value.value.v_binary.data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.text.data()));
      value.value.v_binary.data_len = static_cast<std::uint32_t>(s.text.size());
      value.value.v_binary.subtype = static_cast<bson_subtype_t>(s.subtype);
      break;
    case BSON_TYPE_CODE:
      value.value.v_code.code = const_cast<char*>(s.text.c_str());
      value.value.v_code.code_len = static_cast<std::uint32_t>(s.text.size());
      break;
    case BSON_TYPE_CODEWSCOPE: {
      scope = new_bson();
      // Goes through the normal member path, so wrappers within the scope become typed values as
      // well.
      auto r = append_members(scope.get(), s.scope);
      if (!r) return r;
      value.value.v_codewscope.code = const_cast<char*>(s.text.c_str());
      value.value.v_codewscope.code_len = static_cast<std::uint32_t>(s.text.size());
      // Taken only after the last append to the scope, since an append may move the buffer.
      value.value.v_codewscope.scope_data = const_cast<std::uint8_t*>(bson_get_data(scope.get()));
      value.value.v_codewscope.scope_len = scope->len;
      break;
    }
    case BSON_TYPE_TIMESTAMP:
      value.value.v_timestamp.timestamp = s.time;
      value.value.v_timestamp.increment = s.increment;
      break;
    case BSON_TYPE_REGEX:
      value.value.v_regex.regex = const_cast<char*>(s.text.c_str());
      value.value.v_regex.options = const_cast<char*>(s.options.c_str());
      break;
    case BSON_TYPE_DBPOINTER:
      value.value.v_dbpointer.collection = const_cast<char*>(s.text.c_str());
      value.value.v_dbpointer.collection_len = static_cast<std::uint32_t>(s.text.size());
      value.value.v_dbpointer.oid = s.oid;
      break;
    case BSON_TYPE_SYMBOL:
      value.value.v_symbol.symbol = const_cast<char*>(s.text.c_str());
      value.value.v_symbol.len = static_cast<std::uint32_t>(s.text.size());
      break;
    default: break;  // MinKey, MaxKey and undefined carry nothing
  }
  // A false result is reported as exceeding the size libbson can hold.
  if (!bson_append_value(parent, key.data(), int(key.size()), &value)) {
    return std::unexpected(too_large());
  }
  return {};
}

// Appends one JSON value under key, recursing into arrays and objects. The key is passed with its
// length, so it needn't be NUL-terminated, but it must not contain a NUL, since BSON ends a member
// name at the first one.
std::expected<void, std::string> append_json(bson_t* parent, std::string_view key,
                                             const json::value& v) {
  if (has_nul(key)) return std::unexpected(std::string("a member name holds a NUL byte"));
  const char* k = key.data();
  const int klen = int(key.size());
  bool ok = true;
  switch (v.kind()) {
    case json::kind::null: ok = bson_append_null(parent, k, klen); break;
    case json::kind::bool_: ok = bson_append_bool(parent, k, klen, v.get_bool()); break;
    case json::kind::int64: ok = bson_append_int64(parent, k, klen, v.get_int64()); break;
    case json::kind::uint64: {
      auto n = json_integer(v);
      if (!n) return std::unexpected(unsigned_refused(v.get_uint64()));
      ok = bson_append_int64(parent, k, klen, *n);
      break;
    }
    case json::kind::double_: ok = bson_append_double(parent, k, klen, v.get_double()); break;
    case json::kind::string: {
      const auto& s = v.get_string();
      ok = bson_append_utf8(parent, k, klen, s.data(), int(s.size()));
      break;
    }
    case json::kind::array: {
      // Between begin and end the child writes into the parent's buffer, so the parent must not be
      // appended to until the child is closed.
      bson_t child;
      if (!bson_append_array_begin(parent, k, klen, &child)) return std::unexpected(too_large());
      std::expected<void, std::string> r;
      const auto& arr = v.get_array();
      for (std::size_t i = 0; i < arr.size() && r; ++i) {
        const char* index = nullptr;
        char buffer[16];
        // BSON arrays are documents keyed "0", "1", "2" and so on. The call may point index at its
        // own constant text or at buffer, so index is what gets used; 16 bytes are ample for the
        // ten digits of the largest 32-bit index.
        const std::size_t n =
            bson_uint32_to_string(std::uint32_t(i), &index, buffer, sizeof buffer);
        r = append_json(&child, std::string_view(index, n), arr[i]);
      }
      // Closes the child even when an element failed, so the parent isn't left with an open child.
      // Only then is r returned, and the element's own error takes precedence over a failure to
      // close.
      ok = bson_append_array_end(parent, &child);
      if (!r) return r;
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      // Tried before a child is opened, because a wrapper becomes a single typed value under key
      // and not a sub-document.
      if (auto special = read_wrapper(o)) return append_special(parent, key, *special);
      bson_t child;
      if (!bson_append_document_begin(parent, k, klen, &child)) {
        return std::unexpected(too_large());
      }
      auto r = append_members(&child, o);
      ok = bson_append_document_end(parent, &child);
      // As with arrays, the member's error is returned only after the child has been closed.
      if (!r) return r;
      break;
    }
  }
  if (!ok) return std::unexpected(too_large());
  return {};
}

// The BSON type a JSON value that is not a plain object converts to, or the conversion's failure.
std::expected<bson_type_t, std::string> non_document_type(const json::value& v) {
  // Supplies the type name for the "got <Type> instead" message. Values that could not be
  // converted at all give their own error in its place.
  switch (v.kind()) {
    case json::kind::null: return BSON_TYPE_NULL;
    case json::kind::bool_: return BSON_TYPE_BOOL;
    case json::kind::int64: return BSON_TYPE_INT64;
    case json::kind::uint64:
      if (!json_integer(v)) return std::unexpected(unsigned_refused(v.get_uint64()));
      return BSON_TYPE_INT64;
    case json::kind::double_: return BSON_TYPE_DOUBLE;
    case json::kind::string: return BSON_TYPE_UTF8;
    case json::kind::array: {
      // The array is converted into a throwaway document just to find out whether it can be.
      // [18446744073709551615] thus reports the refused unsigned integer, while [1] reports Array.
      BsonDoc scratch = new_bson();
      auto r = append_json(scratch.get(), "0", v);
      if (!r) return std::unexpected(std::move(r.error()));
      return BSON_TYPE_ARRAY;
    }
    case json::kind::object: break;
  }
  // Relies on the caller having established that an object arriving here is a wrapper, as
  // convert_document does before calling.
  return read_wrapper(v.get_object())->type;
}

// A JSON value of any kind as one document: "BSON conversion error: ..." unless it is an object
// that converts to a document.
std::expected<BsonDoc, std::string> convert_document(const json::value& v) {
  const std::string prefix = "BSON conversion error: ";
  // Only an object that is no wrapper can be a document. At the top level {"$numberInt": "5"}
  // fails with "got Int32 instead", and a plain 5 with "got Int64 instead".
  if (v.is_object() && !read_wrapper(v.get_object())) {
    BsonDoc doc = new_bson();
    auto r = append_members(doc.get(), v.get_object());
    if (!r) return std::unexpected(prefix + r.error());
    return doc;
  }
  auto type = non_document_type(v);
  if (!type) return std::unexpected(prefix + type.error());
  return std::unexpected(prefix + not_a_document(*type));
}

std::expected<json::value, std::string> parse_text(const json::string& text) {
  auto parsed = ::corvane::json::read_json(view(text));
  if (!parsed) return std::unexpected("JSON parsing error: " + parsed.error().text());
  return std::move(*parsed);
}

// ---- BSON to JSON

constexpr std::string_view kValueType = "Failed to convert Bson to Value: ";

// Writes a typed value in its JSON form. Some forms drop the exact type: an Int32 5 becomes the
// plain number 5, which append_json would store as an Int64.
json::value special_to_json(const Special& s) {
  switch (s.type) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: return json::value(s.integer);
    case BSON_TYPE_DOUBLE:
      // JSON has no notation for NaN or the infinities.
      if (!std::isfinite(s.number)) return nullptr;
      return json::value(s.number);
    case BSON_TYPE_OID: {
      // 24 hex digits and the terminating NUL.
      char hex[25];
      bson_oid_to_string(&s.oid, hex);
      return json::object{{"$oid", hex}};
    }
    case BSON_TYPE_DATE_TIME:
      // Milliseconds go out as text within $numberLong, a form date_millis reads back.
      return json::object{{"$date", json::object{{"$numberLong", std::to_string(s.integer)}}}};
    case BSON_TYPE_DECIMAL128: {
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&s.decimal, text);
      return json::object{{"$numberDecimal", text}};
    }
    case BSON_TYPE_BINARY: {
      // Generic binary becomes a plain array, so the bytes 01 ff give [1,255]; sent back in, that
      // is stored as a BSON array. Iterating as unsigned char keeps bytes from 0x80 upwards from
      // turning negative.
      if (s.subtype == BSON_SUBTYPE_BINARY) {
        json::array bytes;
        bytes.reserve(s.text.size());
        for (unsigned char c : s.text) bytes.emplace_back(std::int64_t(c));
        return bytes;
      }
      // Two hex digits and the terminating NUL; subtype 5 is written as "05".
      char sub[3];
      std::snprintf(sub, sizeof sub, "%02x", unsigned(s.subtype));
      return json::object{
          {"$binary", json::object{{"base64", base64::encode(s.text)}, {"subType", sub}}}};
    }
    case BSON_TYPE_REGEX:
      return json::object{
          {"$regularExpression", json::object{{"pattern", s.text}, {"options", s.options}}}};
    case BSON_TYPE_TIMESTAMP:
      return json::object{{"$timestamp", json::object{{"t", std::int64_t(s.time)},
                                                      {"i", std::int64_t(s.increment)}}}};
    case BSON_TYPE_CODE: return json::object{{"$code", s.text}};
    case BSON_TYPE_CODEWSCOPE: return json::object{{"$code", s.text}, {"$scope", s.scope}};
    case BSON_TYPE_SYMBOL: return json::object{{"$symbol", s.text}};
    case BSON_TYPE_UNDEFINED: return json::object{{"$undefined", true}};
    case BSON_TYPE_MINKEY: return json::object{{"$minKey", 1}};
    case BSON_TYPE_MAXKEY: return json::object{{"$maxKey", 1}};
    case BSON_TYPE_DBPOINTER: {
      char hex[25];
      bson_oid_to_string(&s.oid, hex);
      return json::object{
          {"$dbPointer", json::object{{"$ref", s.text}, {"$id", json::object{{"$oid", hex}}}}}};
    }
    default: return nullptr;
  }
}

std::expected<json::object, std::string> members_to_json(bson_iter_t& it);
std::expected<json::value, std::string> iter_to_json(const bson_iter_t& at);

// Reads the scope in place: bson_init_static makes a view without copying, so data must stay valid
// during the call. The returned object holds its own copies.
std::expected<json::object, std::string> scope_to_json(const std::uint8_t* data,
                                                       std::uint32_t len) {
  bson_t scope;
  bson_iter_t it;
  if (!bson_init_static(&scope, data, len) || !bson_iter_init(&it, &scope)) {
    return std::unexpected(std::string(kValueType) + "corrupt code scope");
  }
  return members_to_json(it);
}

// Converts the element the iterator stands on, without moving it. Strings, booleans, null,
// documents and arrays return from within the switch; the remaining types fill s and reach
// special_to_json at the end.
std::expected<json::value, std::string> iter_to_json(const bson_iter_t& at) {
  const bson_iter_t* it = &at;
  Special s;
  s.type = bson_iter_type(it);
  switch (s.type) {
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* text = bson_iter_utf8(it, &len);
      // JSON text has to be UTF-8, so other bytes are refused; the true argument permits embedded
      // NULs.
      if (!bson_utf8_validate(text, len, true)) {
        return std::unexpected(std::string(kValueType) + "a string is not valid UTF-8");
      }
      return json::string(std::string_view(text, len));
    }
    case BSON_TYPE_BOOL: return json::value(bson_iter_bool(it));
    case BSON_TYPE_NULL: return json::value(nullptr);
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) {
        return std::unexpected(std::string(kValueType) + "corrupt document");
      }
      auto object = members_to_json(child);
      if (!object) return std::unexpected(std::move(object.error()));
      // The test runs on members that are already converted. A stored {"$date": {"$numberLong":
      // "5"}} first becomes {"$date": 5}, is recognised as a date, and is written out with
      // $numberLong again.
      if (auto special = read_wrapper(*object)) return special_to_json(*special);
      return std::move(*object);
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) {
        return std::unexpected(std::string(kValueType) + "corrupt array");
      }
      json::array out;
      while (bson_iter_next(&child)) {
        auto element = iter_to_json(child);
        if (!element) return std::unexpected(std::move(element.error()));
        out.push_back(std::move(*element));
      }
      // bson_iter_next returns false both at the end and on corrupt data; a nonzero err_off tells
      // the two apart, so a damaged array isn't returned cut short.
      if (child.err_off != 0) return std::unexpected(std::string(kValueType) + "corrupt array");
      return out;
    }
    case BSON_TYPE_INT32: s.integer = bson_iter_int32(it); break;
    case BSON_TYPE_INT64: s.integer = bson_iter_int64(it); break;
    case BSON_TYPE_DOUBLE: s.number = bson_iter_double(it); break;
    case BSON_TYPE_OID: bson_oid_copy(bson_iter_oid(it), &s.oid); break;
    case BSON_TYPE_DATE_TIME: s.integer = bson_iter_date_time(it); break;
    case BSON_TYPE_DECIMAL128: bson_iter_decimal128(it, &s.decimal); break;
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype{};
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      s.subtype = static_cast<std::uint8_t>(subtype);
      // Without a data pointer the text stays empty, giving an empty binary value.
      if (data) s.text.assign(reinterpret_cast<const char*>(data), len);
      break;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      // A std::string must not be built from a null pointer, so a missing pattern or missing
      // options become empty text.
      s.text = pattern ? pattern : "";
      s.options = options ? options : "";
      break;
    }
    case BSON_TYPE_TIMESTAMP: bson_iter_timestamp(it, &s.time, &s.increment); break;
    case BSON_TYPE_CODE: {
      std::uint32_t len = 0;
      const char* code = bson_iter_code(it, &len);
      s.text.assign(code, len);
      break;
    }
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t len = 0;
      std::uint32_t scope_len = 0;
      const std::uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(it, &len, &scope_len, &scope);
      s.text.assign(code, len);
      // The scope is converted by the same rules as any document, and an error in it fails the
      // whole element.
      auto object = scope_to_json(scope, scope_len);
      if (!object) return std::unexpected(std::move(object.error()));
      s.scope = std::move(*object);
      break;
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t len = 0;
      const char* symbol = bson_iter_symbol(it, &len);
      s.text.assign(symbol, len);
      break;
    }
    case BSON_TYPE_DBPOINTER: {
      std::uint32_t len = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &collection, &oid);
      s.text.assign(collection, len);
      bson_oid_copy(oid, &s.oid);
      break;
    }
    // The type alone is the value, so there is nothing to read.
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY: break;
    default:
      return std::unexpected(std::string(kValueType) + "unknown element type " +
                             std::to_string(int(s.type)));
  }
  return special_to_json(s);
}

// Expects a freshly initialised iterator, since the first bson_iter_next moves onto the first
// member, and uses it up. iter_to_json calls back here for nested documents.
std::expected<json::object, std::string> members_to_json(bson_iter_t& it) {
  json::object out;
  while (bson_iter_next(&it)) {
    auto value = iter_to_json(it);
    if (!value) return std::unexpected(std::move(value.error()));
    // BSON permits repeated names where a JSON object holds one value per key; the last one wins,
    // so a: 1 followed by a: 2 gives {"a": 2}.
    out.insert_or_assign(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)),
                         std::move(*value));
  }
  // Tells corrupt data from the normal end, as in the array loop.
  if (it.err_off != 0) return std::unexpected(std::string(kValueType) + "corrupt document");
  return out;
}

}  // namespace

// Text is parsed once only: if it holds a JSON string that itself contains an object, the
// conversion fails with "got String instead".
std::expected<BsonDoc, std::string> document_from_json(const json::value& input) {
  if (input.is_string()) {
    auto parsed = parse_text(input.get_string());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return convert_document(*parsed);
  }
  if (input.is_object()) return convert_document(input);
  return std::unexpected("Expected a JSON object or JSON string, got: " +
                         ::corvane::json::to_text(input));
}

std::expected<std::vector<BsonDoc>, std::string> documents_from_json(const json::value& input) {
  // Declared at function level because list may point to it until the loop below ends.
  json::value parsed;
  const json::value* list = &input;
  if (input.is_string()) {
    auto read = parse_text(input.get_string());
    if (!read) return std::unexpected(std::move(read.error()));
    parsed = std::move(*read);
    list = &parsed;
  }
  if (!list->is_array()) {
    return std::unexpected("Expected a JSON array or JSON string, got: " +
                           ::corvane::json::to_text(*list));
  }
  std::vector<BsonDoc> out;
  out.reserve(list->get_array().size());
  for (const auto& element : list->get_array()) {
    // Elements are not parsed as text, so ["{}"] fails. A single bad element fails the whole call
    // and frees the documents built so far; an empty array gives an empty vector.
    auto doc = convert_document(element);
    if (!doc) return std::unexpected(std::move(doc.error()));
    out.push_back(std::move(*doc));
  }
  return out;
}

std::expected<json::value, std::string> document_to_json(const bson_t& document) {
  std::size_t offset = 0;
  bson_iter_t it;
  // The structure is checked before anything is read. BSON_VALIDATE_NONE requests no extra checks
  // such as UTF-8, which iter_to_json does for string values.
  if (!bson_validate(&document, BSON_VALIDATE_NONE, &offset) || !bson_iter_init(&it, &document)) {
    return std::unexpected("Failed to convert Document to Bson: corrupt BSON at byte " +
                           std::to_string(offset));
  }
  auto object = members_to_json(it);
  if (!object) return std::unexpected(std::move(object.error()));
  // The wrapper rule applies to the top level too, so the result need not be an object: a stored
  // {"$numberLong": "7"} comes back as the number 7.
  if (auto special = read_wrapper(*object)) return special_to_json(*special);
  return std::move(*object);
}

// The iterator must already stand on an element, for instance after bson_iter_next returned true.
// Unlike document_to_json, this doesn't validate the surrounding document first.
std::expected<json::value, std::string> bson_value_to_json(const bson_iter_t& at) {
  return iter_to_json(at);
}

}  // namespace corvane::databases::mongodb
