#include "core/json_read.hpp"

#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::json {
namespace {

// Stores a scalar token in its slot, or makes the slot the empty container the token opens.
void place(boost::json::value& slot, const JsonToken& token) {
  switch (token.type) {
    case JsonToken::Type::Null: slot = nullptr; break;
    case JsonToken::Type::Bool: slot = token.boolean; break;
    case JsonToken::Type::Int64: slot = token.int64; break;
    case JsonToken::Type::UInt64: slot = token.uint64; break;
    case JsonToken::Type::Double: slot = token.number; break;
    case JsonToken::Type::String: slot.emplace_string().assign(token.string); break;
    case JsonToken::Type::ArrayBegin: slot.emplace_array(); break;
    case JsonToken::Type::ObjectBegin: slot.emplace_object(); break;
  }
}

}  // namespace

JsonResult<boost::json::value> read_value(JsonCursor& cursor) {
  // Built without recursion so that a large depth budget cannot exhaust the stack. Each open
  // container is filled in place: its parent gains no member until the container is closed, so the
  // pointers on the stack stay valid.
  boost::json::value root;
  std::vector<boost::json::value*> open;
  boost::json::value* slot = &root;
  for (;;) {
    auto token = cursor.next_value();
    if (!token) return std::unexpected(std::move(token.error()));
    place(*slot, *token);
    if (slot->is_array() || slot->is_object()) open.push_back(slot);

    // Move on to the next value's slot, closing the containers that end here.
    for (;;) {
      if (open.empty()) return root;
      boost::json::value& container = *open.back();
      if (auto* array = container.if_array()) {
        auto more = cursor.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          slot = &array->emplace_back(nullptr);
          break;
        }
        if (auto r = cursor.end_array(); !r) return std::unexpected(std::move(r.error()));
      } else {
        auto key = cursor.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (*key) {
          // A repeated key reuses its first member, whose value is then overwritten.
          slot = &container.get_object().emplace(**key, nullptr).first->value();
          if (auto r = cursor.read_colon(); !r) return std::unexpected(std::move(r.error()));
          break;
        }
        if (auto r = cursor.end_object(); !r) return std::unexpected(std::move(r.error()));
      }
      open.pop_back();
    }
  }
}

JsonResult<boost::json::value> read_json(std::string_view text, std::uint32_t depth_budget) {
  JsonCursor cursor(text, depth_budget);
  auto value = read_value(cursor);
  if (!value) return value;
  if (auto r = cursor.finish(); !r) return std::unexpected(std::move(r.error()));
  return value;
}

}  // namespace corvane::json
