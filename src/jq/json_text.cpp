// jq's reading of JSON text: the JSON reader, with the number words put in where they stand.

#include "jq/json_text.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/unicode_text.hpp"

namespace corvane::jq {
namespace {

using boost::json::value;


// The number a run of literal bytes names when it is one of the words.
std::optional<double> number_word(std::string_view run) {
  bool negative = false;
  if (!run.empty() && (run[0] == '-' || run[0] == '+')) {
    negative = run[0] == '-';
    run.remove_prefix(1);
  }
  if (run.size() >= 3 && text::equals_ascii_nocase(run.substr(0, 3), "nan") &&
      run.substr(3).find_first_not_of("0123456789") == std::string_view::npos) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (text::equals_ascii_nocase(run, "inf") || text::equals_ascii_nocase(run, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

bool literal_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where each word stood in the text handed to the JSON reader, and its number.
using Words = std::map<std::size_t, double>;

// The text with each word outside strings replaced by null, which the reader takes as a value;
// nothing is copied when there is no word.
std::string replace_words(std::string_view text, Words& words) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (!literal_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && literal_byte(text[end])) ++end;
    if (auto number = number_word(text.substr(i, end - i))) {
      out.append(text.substr(copied, i - copied));
      words.emplace(out.size(), *number);
      out += "null";
      copied = end;
    }
    i = end;
  }
  if (!words.empty()) out.append(text.substr(copied));
  return out;
}

json::JsonResult<void> read_into(json::JsonCursor& cursor, value& slot, const Words& words) {
  // Whitespace skipped, the cursor stands where the value starts.
  if (auto kind = cursor.peek_kind(); !kind) return std::unexpected(std::move(kind.error()));
  const auto word = words.find(cursor.offset());
  auto token = cursor.next_value();
  if (!token) return std::unexpected(std::move(token.error()));
  using Type = json::JsonToken::Type;
  switch (token->type) {
    case Type::Null: slot = word == words.end() ? value(nullptr) : value(word->second); break;
    case Type::Bool: slot = token->boolean; break;
    case Type::Int64: slot = token->int64; break;
    case Type::UInt64: slot = token->uint64; break;
    case Type::Double: slot = token->number; break;
    case Type::String: slot.emplace_string().assign(token->string); break;
    case Type::ArrayBegin: {
      auto& elements = slot.emplace_array();
      for (;;) {
        auto more = cursor.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return cursor.end_array();
        if (auto r = read_into(cursor, elements.emplace_back(nullptr), words); !r) return r;
      }
    }
    case Type::ObjectBegin: {
      auto& members = slot.emplace_object();
      for (;;) {
        auto key = cursor.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return cursor.end_object();
        // A repeated key keeps the place of its first member and the value of its last.
        value& member = members.emplace(**key, nullptr).first->value();
        if (auto r = cursor.read_colon(); !r) return r;
        if (auto r = read_into(cursor, member, words); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace

json::JsonResult<value> read_jq_json(std::string_view text) {
  Words words;
  const std::string replaced = replace_words(text, words);
  if (words.empty()) return json::read_json(text);
  json::JsonCursor cursor(replaced);
  value root;
  if (auto r = read_into(cursor, root, words); !r) return std::unexpected(std::move(r.error()));
  if (auto r = cursor.finish(); !r) return std::unexpected(std::move(r.error()));
  return root;
}

}  // namespace corvane::jq
