/*
 * Turns the assertions of one request-checking action into documentation text.
 * marker_action_fields picks the action and pairs each named assertion with its field name; the
 * pairs point into the interface, which must outlive them. documented_rules then reduces an
 * assertion to the rules worth showing. Both renderers build on that result: describe_field_rules
 * writes plain lines, body_field_bullet a Markdown list item with a YAML block, so a change to the
 * filtering shows in both.
 */
#include "http_server/docs_fields.hpp"

#include <array>

#include <boost/json/value.hpp>

#include "config/writing/text.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "http_server/http_types.hpp"

namespace corvane::http_server {
namespace {

// The keys that locate, name or report an assertion rather than constrain the field, in the
// order they are removed.
constexpr std::array<std::string_view, 15> kNonRuleKeys = {
    "value",         "jq",          "action",
    "action_value",  "custom_value", "pointer",
    "name",          "description", "error_message",
    "http_code_on_error", "http_code_on_success", "success_message",
    "hide_errors",   "http_response", "case_insensitive"};

// Checks whose settings hold keys or shared secrets: the documentation only says they apply.
constexpr std::array<std::string_view, 3> kSecretRules = {"is_valid_jwt", "is_valid_hmac",
                                                          "is_valid_totp"};

std::string_view without_trailing_bars(std::string_view text) {
  while (text.ends_with('|')) text.remove_suffix(1);
  return text;
}

// Null members removed from an object and from every object nested in its members; arrays are
// left as they are.
void drop_null_members(boost::json::object& object) {
  // Members move into a new object in their old order, since erasing in place would swap the last
  // member forward and disturb the running loop. A nested object left without members stays as an
  // empty object.
  boost::json::object kept;
  kept.reserve(object.size());
  for (auto& member : object) {
    if (member.value().is_null()) continue;
    if (member.value().is_object()) drop_null_members(member.value().get_object());
    kept.emplace(member.key(), std::move(member.value()));
  }
  object = std::move(kept);
}

// The text of one listed value of a containment rule.
std::string item_text(const boost::json::value& item) {
  // Strings go out bare, without JSON quotes, so the items "a" and 2 are joined as: a, 2.
  if (item.is_string()) return std::string(item.get_string());
  return json::to_text(item);
}

std::string joined_items(const boost::json::array& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item_text(item);
  }
  return out;
}

// The description's own text: `description` when set, even empty, else `error_message`.
std::string_view base_text(const config::Test& test) {
  if (test.description) return *test.description;
  if (test.error_message) return *test.error_message;
  return {};
}

}  // namespace

bool input_matches_marker(std::string_view input, std::string_view marker) {
  return text::equals_ascii_nocase(without_trailing_bars(input), without_trailing_bars(marker));
}

std::vector<FieldEntry> marker_action_fields(const config::Interface& interface,
                                             std::string_view marker) {
  std::vector<FieldEntry> fields;
  const config::Action* checker = nullptr;
  for (const auto& action : interface.actions) {
    if (action.input && input_matches_marker(*action.input, marker)) {
      // The search ends at the first match even when that action has no assertions; the result is
      // then empty.
      checker = &action;
      break;
    }
  }
  if (checker == nullptr || !checker->assert_ || !checker->assert_->tests) return fields;
  for (const auto& test : *checker->assert_->tests) {
    auto name = plan::field_name(test);
    if (!name || name->empty()) continue;
    // The pointer refers to the element inside the interface's own list, not to a copy, so
    // changing that list invalidates the entry.
    fields.push_back({std::move(*name), &test});
  }
  return fields;
}

boost::json::object documented_rules(const config::Test& test) {
  boost::json::value written = config::to_json_value(test);
  if (!written.is_object()) return {};
  boost::json::object& form = written.get_object();
  // Swap removal on purpose: the last member takes the removed one's place, which decides the
  // order in which the rules are listed.
  for (auto key : kNonRuleKeys) form.erase(key);
  boost::json::object rules;
  rules.reserve(form.size());
  for (auto& member : form) {
    const auto& value = member.value();
    // False means the check is switched off. Zero, empty strings and empty arrays are kept as real
    // settings.
    if (value.is_null() || (value.is_bool() && !value.get_bool())) continue;
    rules.emplace(member.key(), std::move(member.value()));
  }
  // Only nulls go at this depth: a false inside a nested object stays.
  for (auto& member : rules) {
    if (member.value().is_object()) drop_null_members(member.value().get_object());
  }
  // This must follow the filter above: a secret check set to null or false is already gone, so it
  // is not shown as true.
  for (auto key : kSecretRules) {
    if (auto* value = rules.if_contains(key)) *value = true;
  }
  return rules;
}

std::string format_rule_line(std::string_view key, const boost::json::value& value) {
  std::string line(key);
  line += ": ";
  // With allowed a, b and disallowed c the line reads "contains: allowed: a, b | disallowed: c".
  // An object with neither array falls through to plain JSON.
  if ((key == "contains" || key == "not_contains") && value.is_object()) {
    const auto& object = value.get_object();
    std::vector<std::string> parts;
    if (const auto* allowed = object.if_contains("allowed"); allowed && allowed->is_array()) {
      parts.push_back("allowed: " + joined_items(allowed->get_array()));
    }
    if (const auto* disallowed = object.if_contains("disallowed");
        disallowed && disallowed->is_array()) {
      parts.push_back("disallowed: " + joined_items(disallowed->get_array()));
    }
    if (!parts.empty()) {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) line += " | ";
        line += parts[i];
      }
      return line;
    }
  }
  json::append_text(line, value);
  return line;
}

std::string describe_field_rules(const config::Test& test) {
  std::string text(base_text(test));
  boost::json::object rules = documented_rules(test);
  bool first = true;
  for (const auto& member : rules) {
    if (!(first && text.empty())) text += '\n';
    first = false;
    text += format_rule_line(member.key(), member.value());
  }
  return text;
}

std::string body_field_bullet(std::string_view name, const config::Test& test) {
  std::string bullet = "- `";
  bullet += name;
  bullet += '`';
  if (field_is_required(test)) bullet += " *(required)*";
  if (auto base = base_text(test); !base.empty()) {
    bullet += " \xE2\x80\x94 ";  // an em dash between blanks
    bullet += base;
  }
  boost::json::object rules = documented_rules(test);
  if (rules.empty()) return bullet;
  auto yaml = config::to_yaml_text(boost::json::value(std::move(rules)));
  // If no YAML can be written, the bullet still goes out with its name and base text.
  if (!yaml) return bullet;
  std::string block;
  std::string_view rest = *yaml;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A carriage return is dropped only as part of a line ending; one at the very end of the text
    // stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!block.empty()) block += '\n';
    // The indent keeps the block inside the list item. It also makes the block non-empty after a
    // blank first line, so the separator test above still works.
    block += "  ";
    block += line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  bullet += "\n\n  ```yaml\n";
  bullet += block;
  bullet += "\n  ```";
  return bullet;
}

}  // namespace corvane::http_server
