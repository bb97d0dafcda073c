#include "config/types/verify_schema.hpp"

#include <cstring>
#include <unordered_map>

#include "config/reading/content.hpp"

namespace corvane::config {
namespace {

// A text that two buffered values share exactly when they are equal, kinds included.
void append_key(const Content& c, std::string& out) {
  out.push_back(static_cast<char>(c.kind));
  auto append_size = [&out](std::size_t n) {
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
  };
  switch (c.kind) {
    case Content::Kind::Bool: out.push_back(c.scalar.b ? '1' : '0'); break;
    case Content::Kind::U64:
    case Content::Kind::I64:
    case Content::Kind::F64: {
      char bits[sizeof c.scalar.u];
      std::memcpy(bits, &c.scalar.u, sizeof bits);
      out.append(bits, sizeof bits);
      break;
    }
    case Content::Kind::String:
    case Content::Kind::Bytes:
      append_size(c.text.size());
      out += c.text;
      break;
    case Content::Kind::None:
    case Content::Kind::Unit: break;
    case Content::Kind::Some:
    case Content::Kind::Newtype:
    case Content::Kind::Seq:
      append_size(c.items.size());
      for (const auto& item : c.items) append_key(item, out);
      break;
    case Content::Kind::Map:
      append_size(c.entries.size());
      for (const auto& entry : c.entries) {
        append_key(entry.key, out);
        append_key(entry.value, out);
      }
      break;
  }
}

// The outcomes of the parts of one structure, kept while its outermost read runs.
struct Outcomes {
  std::unordered_map<std::string, std::optional<ValueType>> by_value;
};
thread_local Outcomes* current_outcomes = nullptr;

template <std::size_t I>
Status try_alternative(const Content& content, ValueType& out) {
  std::variant_alternative_t<I, ValueType::variant> value{};
  ContentDeserializer d(content);
  if (auto st = read_value(d, value); !st) return st;
  out.emplace<I>(std::move(value));
  return {};
}

}  // namespace

CORVANE_RECORD_INFO(FieldType, FIELD_TYPE_FIELDS)
CORVANE_RECORD_INFO(VerifySchema, VERIFY_SCHEMA_FIELDS)

Status ValueReader<ValueType>::read(Deserializer& d, ValueType& out) {
  const auto start = d.value_start();
  auto content = buffer_content(d);
  if (!content) return std::unexpected(std::move(content.error()));

  Outcomes own;
  const bool outermost = current_outcomes == nullptr;
  if (outermost) current_outcomes = &own;
  struct Release {
    bool outermost;
    ~Release() {
      if (outermost) current_outcomes = nullptr;
    }
  } release{outermost};

  std::string key;
  append_key(*content, key);
  auto& known = current_outcomes->by_value;
  auto it = known.find(key);
  if (it == known.end()) {
    // Field, Nested, then List; the first that reads wins.
    std::optional<ValueType> outcome;
    ValueType value;
    if (try_alternative<0>(*content, value) || try_alternative<1>(*content, value) ||
        try_alternative<2>(*content, value)) {
      outcome = std::move(value);
    }
    it = known.emplace(std::move(key), std::move(outcome)).first;
  }
  if (!it->second) {
    return d.locate_value(fail("data did not match any variant of untagged enum ValueType"), start);
  }
  out = *it->second;
  return {};
}

}  // namespace corvane::config
