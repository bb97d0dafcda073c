/*
 * Builds JSON Schema values and assembles them into one document. SchemaBuilder::reference
 * collects the named types in definitions_ while the schemas that refer to them are made, and the
 * free functions create or adjust single schemas. root_document comes last: it moves the collected
 * definitions out of the builder and puts the keys in order, so a builder serves one document.
 */
#include "config/schema/json_schema.hpp"

#include <algorithm>
#include <array>

namespace corvane::config {

// The id is the key of names_, which keeps types of the same name in different modules apart.
std::string schema_id(std::string_view module, std::string_view name) {
  std::string id = "corvane_types::";
  if (!module.empty()) {
    id += module;
    id += "::";
  }
  id += name;
  return id;
}

boost::json::value SchemaBuilder::reference(std::string_view module, std::string_view name,
                                            FunctionRef<boost::json::value()> build) {
  const std::string id = schema_id(module, name);
  auto known = names_.find(id);
  if (known == names_.end()) {
    std::string chosen(name);
    // With "Rule" taken by another module's type, the next one becomes "Rule2" and a third
    // "Rule3".
    for (int n = 2; definitions_.contains(chosen); ++n) chosen = std::string(name) + std::to_string(n);
    known = names_.emplace(id, chosen).first;
    // Must come before build(): a type that refers to itself then finds its id in names_ and gets
    // a `$ref` instead of building itself without end. It also keeps the chosen name from being
    // taken by a type met during the build.
    definitions_[chosen] = false;
    pending_.insert(id);
    boost::json::value body = build();
    pending_.erase(id);
    // Looked up by key again, since build() may add definitions and so move the object's storage.
    definitions_[chosen] = std::move(body);
  }
  return boost::json::object{{"$ref", "#/$defs/" + known->second}};
}

namespace {

// Looks at `type` alone, as a single word or a list; a null allowed by `const`, `enum` or behind a
// `$ref` is not noticed.
bool admits_null(const boost::json::value& s) {
  if (!s.is_object()) return false;
  const auto* type = s.get_object().if_contains("type");
  if (!type) return false;
  if (type->is_string()) return type->get_string() == "null";
  if (type->is_array()) {
    const auto& a = type->get_array();
    return std::find(a.begin(), a.end(), boost::json::value("null")) != a.end();
  }
  return false;
}

}  // namespace

boost::json::value nullable(boost::json::value schema) {
  if (schema.is_bool()) {
    if (schema.get_bool()) return schema;
    return type_schema("null");
  }
  auto& o = schema.get_object();
  // Applies when `anyOf` is the sole keyword; with a description beside it the schema is wrapped
  // below.
  if (o.size() == 1 && o.contains("anyOf") && o.at("anyOf").is_array()) {
    const auto& alternatives = o.at("anyOf").get_array();
    if (std::any_of(alternatives.begin(), alternatives.end(), admits_null)) return schema;
  }
  // These keywords must hold alongside `type`, so adding "null" to `type` would not make them
  // accept a null.
  for (const char* key : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (o.contains(key)) {
      return boost::json::object{{"anyOf", boost::json::array{std::move(schema), type_schema("null")}}};
    }
  }
  if (auto* type = o.if_contains("type")) {
    if (type->is_string() && type->get_string() != "null") {
      *type = boost::json::array{type->get_string(), "null"};
    } else if (type->is_array()) {
      auto& a = type->get_array();
      if (std::find(a.begin(), a.end(), boost::json::value("null")) == a.end()) a.emplace_back("null");
    }
  }
  // A value must satisfy all keywords at once, so null has to be added here as well as in `type`:
  // {"type": "string", "const": "a"} becomes {"type": ["string", "null"], "enum": ["a", null]}.
  if (auto* constant = o.if_contains("const")) {
    // Copies the constant before the erase, which invalidates the pointer to it.
    boost::json::array values{*constant, nullptr};
    o.erase("const");
    o["enum"] = std::move(values);
  } else if (auto* values = o.if_contains("enum"); values && values->is_array()) {
    auto& a = values->get_array();
    if (std::find(a.begin(), a.end(), boost::json::value(nullptr)) == a.end()) a.emplace_back(nullptr);
  }
  return schema;
}

void set_keyword(boost::json::value& schema, std::string_view key, boost::json::value v) {
  if (!schema.is_object()) schema = boost::json::object{};
  schema.get_object()[key] = std::move(v);
}

boost::json::value type_schema(std::string_view type) { return boost::json::object{{"type", type}}; }

boost::json::value integer_schema(std::string_view format, std::optional<std::int64_t> minimum,
                                  std::optional<std::uint64_t> maximum) {
  boost::json::object o{{"type", "integer"}, {"format", format}};
  if (minimum) o["minimum"] = *minimum;
  if (maximum) o["maximum"] = *maximum;
  return o;
}

namespace {

// The order of this list is the order of output.
constexpr std::array<std::string_view, 7> kLeadingKeys{"$id",         "$schema", "title",     "description",
                                                       "type",        "format",  "properties"};
constexpr std::array<std::string_view, 2> kTrailingKeys{"$defs", "definitions"};

// The member names here are field or type names, not keywords, so they keep their places even when
// a field is called "title"; the schemas under them are ordered.
void order_each_member(boost::json::value& v) {
  if (v.is_object()) {
    for (auto& member : v.get_object()) order_schema_keys(member.value());
  }
}

void order_each_element(boost::json::value& v) {
  if (v.is_array()) {
    for (auto& element : v.get_array()) order_schema_keys(element);
  }
}

}  // namespace

// Works from the inside out, then rebuilds this object: keys added as required, `$defs`, type,
// title come out as title, type, required, `$defs`. Values under other keywords, such as `default`
// or `enum`, are data and are not entered.
void order_schema_keys(boost::json::value& schema) {
  if (!schema.is_object()) return;
  auto& o = schema.get_object();
  // Schemas nested under keywords first: the maps of named schemas, single schemas and lists.
  for (auto& member : o) {
    const std::string_view key = member.key();
    if (key == "properties" || key == "$defs" || key == "definitions" || key == "patternProperties") {
      order_each_member(member.value());
    } else if (key == "items" || key == "additionalProperties" || key == "not" || key == "if" ||
               key == "then" || key == "else") {
      order_schema_keys(member.value());
    } else if (key == "anyOf" || key == "oneOf" || key == "allOf") {
      order_each_element(member.value());
    }
  }
  // Uses the same storage as the source, so that values can be moved across rather than copied.
  boost::json::object ordered(o.storage());
  ordered.reserve(o.size());
  for (auto key : kLeadingKeys) {
    // Moving a value out leaves its key in `o`, so the loops below can still go through it.
    if (auto* v = o.if_contains(key)) ordered[key] = std::move(*v);
  }
  auto special = [](std::string_view key) {
    return std::find(kLeadingKeys.begin(), kLeadingKeys.end(), key) != kLeadingKeys.end() ||
           std::find(kTrailingKeys.begin(), kTrailingKeys.end(), key) != kTrailingKeys.end();
  };
  for (auto& member : o) {
    if (!special(member.key())) ordered[member.key()] = std::move(member.value());
  }
  for (auto key : kTrailingKeys) {
    if (auto* v = o.if_contains(key)) ordered[key] = std::move(*v);
  }
  o = std::move(ordered);
}

boost::json::value root_document(boost::json::value own, std::string_view title, SchemaBuilder& b) {
  if (!own.is_object()) own = boost::json::object{};  // `true`: the root accepts any value
  auto& o = own.get_object();
  if (!title.empty() && !o.contains("title")) o["title"] = title;
  o["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  // Every reference must have been made by now, as the definitions leave the builder here.
  o["$defs"] = std::move(b.definitions());
  order_schema_keys(own);
  return own;
}

}  // namespace corvane::config
