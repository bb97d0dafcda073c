#include "config/schema/reference_page.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane::config {

namespace {

namespace bj = boost::json;

constexpr std::string_view kDefsPrefix = "#/$defs/";

// The level a type's own headings start at (its section is level 2), and the level of headings
// inside the description of one field or alternative, which sits in a list item.
constexpr int kTypeHeadingLevel = 3;
constexpr int kItemHeadingLevel = 4;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The anchor a Markdown renderer gives the heading of a type name: lower-case, letters, digits,
// '-' and '_' kept.
std::string anchor(std::string_view name) {
  std::string out;
  for (char c : name) {
    c = text::ascii_lower_char(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '-';
    }
  }
  return out;
}

std::string link(std::string_view name) {
  return "[" + std::string(name) + "](#" + anchor(name) + ")";
}

// Inline code that holds any text: a text with backticks takes a longer fence and blanks.
std::string code(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t run = 0, i = 0; i < text.size(); ++i) {
    run = text[i] == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  if (longest == 0) return "`" + std::string(text) + "`";
  const std::string fence(longest + 1, '`');
  return fence + " " + std::string(text) + " " + fence;
}

// A word of an enumeration as the file spells it; other constants as JSON.
std::string word_text(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::to_text(v);
}

const bj::object* object_of(const bj::value& v) { return v.is_object() ? &v.get_object() : nullptr; }

std::string_view text_member(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool only_null(const bj::value& s) {
  const auto* o = object_of(s);
  return o && text_member(*o, "type") == "null" && !o->contains("const") && !o->contains("enum");
}

// The instance types a schema names, null left out: an optional value's null is not a kind of its
// own for a reader of the page.
std::vector<std::string> named_types(const bj::object& o) {
  std::vector<std::string> out;
  const auto* type = o.if_contains("type");
  if (!type) return out;
  if (type->is_string() && type->get_string() != "null") out.emplace_back(type->get_string());
  if (type->is_array()) {
    for (const auto& t : type->get_array()) {
      if (t.is_string() && t.get_string() != "null") out.emplace_back(t.get_string());
    }
  }
  return out;
}

std::string number_text(const bj::value& v) { return json::to_text(v); }

// "(int32)", "(uint16, 0 to 65535)", "(int64, at least 1)": the width and the bounds an integer
// carries, a minimum of 0 on an unsigned width left unsaid.
std::string integer_detail(const bj::object& o) {
  std::vector<std::string> parts;
  const std::string_view format = text_member(o, "format");
  if (!format.empty()) parts.emplace_back(format);
  const auto* minimum = o.if_contains("minimum");
  const auto* maximum = o.if_contains("maximum");
  if (minimum && maximum) {
    parts.push_back(number_text(*minimum) + " to " + number_text(*maximum));
  } else if (minimum) {
    const bool implied = format.starts_with("uint") && number_text(*minimum) == "0";
    if (!implied) parts.push_back("at least " + number_text(*minimum));
  } else if (maximum) {
    parts.push_back("at most " + number_text(*maximum));
  }
  return parts.empty() ? std::string() : " (" + join(parts, ", ") + ")";
}

std::string type_text(const bj::value& s);

std::string inline_object(const bj::object& properties) {
  std::vector<std::string> parts;
  for (const auto& [key, schema] : properties) {
    parts.push_back(code(std::string_view(key)) + " (" + type_text(schema) + ")");
  }
  return "object with " + join(parts, ", ");
}

// What a value of the schema may be, in a few words with links to the named types.
std::string type_text(const bj::value& s) {
  const auto* o = object_of(s);
  if (!o) return s.is_bool() && !s.get_bool() ? "no value" : "any value";
  if (const std::string_view ref = text_member(*o, "$ref"); !ref.empty()) {
    return ref.starts_with(kDefsPrefix) ? link(ref.substr(kDefsPrefix.size())) : code(ref);
  }
  if (const auto* constant = o->if_contains("const")) return code(word_text(*constant));
  if (const auto* words = o->if_contains("enum"); words && words->is_array()) {
    std::vector<std::string> parts;
    for (const auto& word : words->get_array()) {
      if (!word.is_null()) parts.push_back(code(word_text(word)));
    }
    return "one of " + join(parts, ", ");
  }
  for (std::string_view key : {"anyOf", "oneOf"}) {
    const auto* alternatives = o->if_contains(key);
    if (!alternatives || !alternatives->is_array()) continue;
    std::vector<std::string> parts;
    for (const auto& alternative : alternatives->get_array()) {
      if (!only_null(alternative)) parts.push_back(type_text(alternative));
    }
    return join(parts, " or ");
  }
  std::vector<std::string> parts;
  for (const auto& type : named_types(*o)) {
    if (type == "array") {
      const auto* items = o->if_contains("items");
      parts.push_back(items ? "list of " + type_text(*items) : "list");
    } else if (type == "object") {
      const auto* properties = o->if_contains("properties");
      const auto* values = o->if_contains("additionalProperties");
      if (properties && properties->is_object()) {
        parts.push_back(inline_object(properties->get_object()));
      } else if (values && !(values->is_bool() && !values->get_bool())) {
        parts.push_back("map of " + type_text(*values));
      } else {
        parts.push_back("object");
      }
    } else if (type == "integer") {
      parts.push_back("integer" + integer_detail(*o));
    } else {
      parts.push_back(type);
    }
  }
  return parts.empty() ? "any value" : join(parts, " or ");
}

bool is_fence(std::string_view line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  return line.starts_with("```") || line.starts_with("~~~");
}

// The level of a Markdown heading line, 0 for any other line.
int heading_level(std::string_view line) {
  int level = 0;
  while (level < static_cast<int>(line.size()) && line[static_cast<std::size_t>(level)] == '#') ++level;
  if (level == 0 || level > 6) return 0;
  if (static_cast<std::size_t>(level) < line.size() && line[static_cast<std::size_t>(level)] != ' ') return 0;
  return level;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().find_first_not_of(' ') == std::string_view::npos) out.pop_back();
  return out;
}

// The description's lines with the headings outside code blocks moved down so that the highest
// of them is at `top`; the levels between them stay as written.
std::vector<std::string> description_lines(std::string_view text, int top) {
  const auto lines = lines_of(text);
  int highest = 7;
  bool fenced = false;
  for (auto line : lines) {
    if (is_fence(line)) fenced = !fenced;
    else if (!fenced && heading_level(line) > 0) highest = std::min(highest, heading_level(line));
  }
  const int shift = highest <= 6 ? std::max(0, top - highest) : 0;
  std::vector<std::string> out;
  fenced = false;
  for (auto line : lines) {
    const int level = !fenced && !is_fence(line) ? heading_level(line) : 0;
    if (is_fence(line)) fenced = !fenced;
    if (level > 0) {
      const int moved = std::min(6, level + shift);
      out.push_back(std::string(static_cast<std::size_t>(moved), '#') + std::string(line.substr(static_cast<std::size_t>(level))));
    } else {
      out.emplace_back(line);
    }
  }
  return out;
}

// One list item: its lead text, then the description, continued under the item's indentation.
// A description that opens with a block (a heading or code) starts on a line of its own.
void append_item(std::string& out, const std::string& lead, std::string_view description) {
  out += "- " + lead;
  const auto lines = description_lines(description, kItemHeadingLevel);
  if (lines.empty() || lines.front().empty()) {
    out += "\n";
    return;
  }
  const bool block_first = is_fence(lines.front()) || heading_level(lines.front()) > 0;
  out += block_first ? "\n\n  " : ": ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += lines[i].empty() ? "\n" : "\n  ";
    out += lines[i];
  }
  out += "\n";
}

// "(string, required, default `"x"`, examples `"a"`, `"b"`)".
std::string field_lead(std::string_view name, const bj::value& schema, bool required) {
  std::vector<std::string> facts{type_text(schema)};
  if (required) facts.emplace_back("required");
  if (const auto* o = object_of(schema)) {
    if (const auto* fallback = o->if_contains("default")) facts.push_back("default " + code(json::to_text(*fallback)));
    if (const auto* examples = o->if_contains("examples"); examples && examples->is_array()) {
      std::vector<std::string> shown;
      for (const auto& example : examples->get_array()) shown.push_back(code(json::to_text(example)));
      facts.push_back((shown.size() == 1 ? "example " : "examples ") + join(shown, ", "));
    }
  }
  return code(name) + " (" + join(facts, ", ") + ")";
}

std::string_view description_of(const bj::value& schema) {
  const auto* o = object_of(schema);
  return o ? text_member(*o, "description") : std::string_view();
}

void append_paragraphs(std::string& out, std::string_view description) {
  const auto lines = description_lines(description, kTypeHeadingLevel);
  if (lines.empty()) return;
  for (const auto& line : lines) out += line + "\n";
  out += "\n";
}

void append_type(std::string& out, std::string_view name, const bj::value& schema) {
  out += "## " + std::string(name) + "\n\n";
  append_paragraphs(out, description_of(schema));
  const auto* o = object_of(schema);
  if (!o) {
    out += "Any value.\n\n";
    return;
  }
  if (const auto* properties = o->if_contains("properties"); properties && properties->is_object()) {
    std::vector<std::string_view> required;
    if (const auto* list = o->if_contains("required"); list && list->is_array()) {
      for (const auto& key : list->get_array()) {
        if (key.is_string()) required.emplace_back(key.get_string());
      }
    }
    if (properties->get_object().empty()) out += "No fields.\n\n";
    else out += "Fields:\n\n";
    for (const auto& [key, field] : properties->get_object()) {
      const bool needed = std::find(required.begin(), required.end(), std::string_view(key)) != required.end();
      append_item(out, field_lead(std::string_view(key), field, needed), description_of(field));
    }
    if (!properties->get_object().empty()) out += "\n";
    if (const auto* others = o->if_contains("additionalProperties"); others && others->is_bool() && !others->get_bool()) {
      out += "Other keys are not allowed.\n\n";
    }
    return;
  }
  for (std::string_view key : {"oneOf", "anyOf"}) {
    const auto* alternatives = o->if_contains(key);
    if (!alternatives || !alternatives->is_array()) continue;
    out += "One of:\n\n";
    for (const auto& alternative : alternatives->get_array()) {
      if (only_null(alternative)) continue;
      append_item(out, type_text(alternative), description_of(alternative));
    }
    out += "\n";
    return;
  }
  out += "Type: " + type_text(schema) + ".\n\n";
}

constexpr std::string_view kIntroduction =
    R"md(Every type of a configuration file, with the descriptions, defaults and examples of its
declaration. The page is written by `config_reference` (`scripts/config_reference/`), which the
build runs over the configuration library; `docs/corvane.schema.json` comes from the same
declarations. Do not edit it by hand: after a change of the types, rewrite it with
`CORVANE_UPDATE_CONFIG_PAGE=1 build/config_tests --gtest_filter='ConfigurationPage.*'`.

The root type comes first; the others follow in the order they are first referred to. Fields are
listed in the order of their declaration, under their first spelling only: the second spellings
that the readers still take (`input_json`, `lookup_timeout`, `run_when_finished`,
`contains_value`, `type` of a `verify_schema` leaf) are left out here and in the schema, so that
new files use the first; [the schema page](schema.md) says why.

Every example here loads as written, placed where its type is used, and one that shows a body
(`# body:`) and an answer (`# ->`) gives that answer: `tests/program/docs_examples_test.cpp`
checks both, and its opening comment says how an example is written (alternatives after `# or`,
`# needs:` for one that cannot run there).

)md";

}  // namespace

std::string configuration_reference_page(const boost::json::value& document) {
  std::string out = "# Configuration reference\n\n";
  out += kIntroduction;
  const auto* root = object_of(document);
  const std::string_view title = root ? text_member(*root, "title") : std::string_view();
  const std::string root_name = title.empty() ? std::string("Configuration") : std::string(title);
  const bj::object* definitions = nullptr;
  if (root) {
    if (const auto* defs = root->if_contains("$defs"); defs && defs->is_object()) definitions = &defs->get_object();
  }
  std::vector<std::string> index{link(root_name)};
  if (definitions) {
    for (const auto& entry : *definitions) index.push_back(link(std::string_view(entry.key())));
  }
  out += "Types: " + join(index, ", ") + ".\n\n";
  append_type(out, root_name, document);
  if (definitions) {
    for (const auto& [name, schema] : *definitions) append_type(out, std::string_view(name), schema);
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace corvane::config
