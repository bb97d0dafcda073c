// The yaml_to_json, json_to_yaml, parse_xml, parse_csv and to_csv kinds.

#include <cmath>
#include <functional>

#include <boost/json/value.hpp>

#include "config/types/transform_config.hpp"
#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "config/yaml/writer.hpp"
#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "transform_formats/csv.hpp"
#include "transform_formats/kinds.hpp"

namespace corvane::transform_formats {

namespace {

// Where a conversion reads its input and, optionally, the member name under which it writes the
// result.
struct Target {
  std::string path;
  std::optional<std::string> key;  // present: write under `key` beside the input
};

Target target_of(const config::TransformConfig& t) {
  // A setting that is just a string is a path whose value gets replaced. The custom form may also
  // carry a key, and std::get throws if the variant holds neither of the two.
  if (const auto* path = std::get_if<std::string>(&t)) return {*path, std::nullopt};
  const auto& custom = std::get<config::CustomTransform>(t);
  return {custom.json_path, custom.key};
}

// Writes a result for the input at `location` as the settings' form says.
void place(boost::json::value& root, const std::string& location,
           const std::optional<std::string>& key, boost::json::value result) {
  // Without a key the result overwrites the input itself. A location that no longer resolves is
  // passed over without an error.
  if (!key) {
    if (auto* slot = json::find_pointer(root, location)) *slot = std::move(result);
    return;
  }
  // A location that cannot be split has no parent to hold a sibling, so the key is set on the root
  // value.
  auto split = split_pointer(location);
  if (!split) {
    set_member(root, *key, std::move(result));
    return;
  }
  // For location "/a/b" and key "c" the result goes to "/a/c", and the input at "/a/b" stays as it
  // was.
  if (auto* parent = json::find_pointer(root, split->parent)) {
    set_member(*parent, *key, std::move(result));
  }
}

// JSON object keys must be strings, so any other YAML key is named by its JSON text: the integer
// key 1 becomes "1".
std::string mapping_key_name(const yaml::Value& key) {
  if (const auto* s = key.if_string()) return *s;
  boost::json::value v = yaml::to_json(key);
  // A key that turns into a JSON string is returned as it is, since writing it out as JSON text
  // would add quotation marks to the name.
  if (const auto* s = v.if_string()) return std::string(*s);
  return json::to_text(v);
}

// Walks the tree recursively and handles tags, mappings, sequences and floats itself, leaving the
// remaining scalars to yaml::to_json.
boost::json::value yaml_value_to_json(const yaml::Value& v) {
  if (const auto* t = v.if_tagged()) {
    std::string_view tag = t->tag();
    while (!tag.empty() && tag.front() == '!') tag.remove_prefix(1);
    boost::json::object o;
    // A tagged value becomes an object with one member. All leading marks were stripped first and
    // exactly one is put back, so the tags "x", "!x" and "!!x" all give the member "!x".
    o.emplace("!" + std::string(tag), yaml_value_to_json(t->value()));
    return o;
  }
  if (const auto* m = v.if_mapping()) {
    boost::json::object o;
    // Different YAML keys can end up with the same name, such as 1 and "1". The later entry then
    // replaces the earlier value.
    for (const auto& e : *m) o.insert_or_assign(mapping_key_name(e.key), yaml_value_to_json(e.value));
    return o;
  }
  if (const auto* s = v.if_sequence()) {
    boost::json::array a;
    for (const auto& e : *s) a.push_back(yaml_value_to_json(e));
    return a;
  }
  if (const auto* f = v.if_float()) {
    // JSON has no infinity or NaN, so these become null.
    if (!std::isfinite(*f)) return nullptr;
    return *f;
  }
  return yaml::to_json(v);
}

std::expected<boost::json::value, std::string> yaml_text_to_json(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return std::unexpected("YAML parse error: " + doc.error().text());
  // A document that is one string may be a Base64-wrapped document: read it once.
  if (const auto* s = doc->untagged().if_string()) {
    // Each stage has to succeed for the decoded text to be used, otherwise the string stands as
    // first parsed. As an example, "YTogMQ==" decodes to "a: 1" and so yields an object with the
    // member a.
    if (auto bytes = base64::decode(*s, base64::standard); bytes && text::is_valid_utf8(*bytes)) {
      // The pointer s refers into doc, so it must not be used after this assignment.
      if (auto inner = yaml::parse(*bytes)) doc = std::move(inner);
    }
  }
  return yaml_value_to_json(*doc);
}

using Converter = std::function<std::expected<boost::json::value, std::string>(std::string_view)>;

// Common body of the XML and CSV kinds, with kind as the prefix of its error texts. Values that
// are not strings are skipped. The first failed conversion ends the loop, and results already
// placed for earlier locations remain.
KindResult parse_text_at(boost::json::value& root, const Target& target, const LocationResolver& resolve,
                         const char* kind, const Converter& convert) {
  auto locations = resolve(target.path, root);
  if (!locations) return std::unexpected(locations.error());
  if (locations->empty()) {
    return std::unexpected(std::string(kind) + ": no value found at '" + target.path + "'");
  }
  for (const auto& loc : *locations) {
    // Looked up again for each location, because placing an earlier result may have changed the
    // tree.
    const auto* v = json::find_pointer(root, loc);
    if (!v || !v->is_string()) continue;
    // The converter reads directly from the string inside the tree, so its result must be complete
    // before place overwrites or moves that string.
    auto result = convert(v->get_string());
    if (!result) return std::unexpected(std::string(kind) + ": " + result.error());
    place(root, loc, target.key, std::move(*result));
  }
  return {};
}

}  // namespace

KindResult apply_yaml_to_json(const config::TransformConfig& t, boost::json::value& data,
                              const LocationResolver& resolve) {
  const Target target = target_of(t);
  auto locations = resolve(target.path, data);
  if (!locations) return std::unexpected(locations.error());
  if (locations->empty()) {
    // Finding nothing is an error only when a key asks for a separate result. An in-place
    // conversion with nothing to convert succeeds and changes nothing.
    if (target.key) return std::unexpected(std::string("No valid location found to encode"));
    return {};
  }
  for (const auto& loc : *locations) {
    const auto* v = json::find_pointer(data, loc);
    if (!v || !v->is_string()) continue;
    auto result = yaml_text_to_json(v->get_string());
    if (!result) return std::unexpected(result.error());
    place(data, loc, target.key, std::move(*result));
  }
  return {};
}

// Accepts a value of any JSON type, unlike the kinds that parse text. A path that finds nothing is
// an error here with or without a key.
KindResult apply_json_to_yaml(const config::TransformConfig& t, boost::json::value& data,
                              const LocationResolver& resolve) {
  const Target target = target_of(t);
  auto locations = resolve(target.path, data);
  if (!locations) return std::unexpected(locations.error());
  if (locations->empty()) {
    return std::unexpected("Cannot find path '" + target.path + "' in JSON structure");
  }
  for (const auto& loc : *locations) {
    const auto* v = json::find_pointer(data, loc);
    if (!v) return std::unexpected("Cannot find path '" + loc + "' in JSON structure");
    auto text = yaml::to_yaml(*v);
    if (!text) return std::unexpected("JSON to YAML conversion error: " + text.error().text());
    place(data, loc, target.key, boost::json::string(*text));
  }
  return {};
}

KindResult apply_parse_xml(const config::TransformConfig& t, boost::json::value& data,
                           const LocationResolver& resolve) {
  return parse_text_at(data, target_of(t), resolve, "parse_xml",
                       [](std::string_view s) { return xml_to_json(s); });
}

KindResult apply_parse_csv(const config::TransformConfig& t, boost::json::value& data,
                           const LocationResolver& resolve) {
  return parse_text_at(data, target_of(t), resolve, "parse_csv",
                       [](std::string_view s) { return csv_to_json(s); });
}

// Hands each value to rows_to_csv whatever its type and passes that function's error on without a
// prefix. A location that has stopped resolving is skipped, where apply_json_to_yaml would fail.
KindResult apply_to_csv(const config::TransformConfig& t, boost::json::value& data,
                        const LocationResolver& resolve) {
  const Target target = target_of(t);
  auto locations = resolve(target.path, data);
  if (!locations) return std::unexpected(locations.error());
  if (locations->empty()) {
    return std::unexpected("to_csv: no value found at '" + target.path + "'");
  }
  for (const auto& loc : *locations) {
    const auto* v = json::find_pointer(data, loc);
    if (!v) continue;
    auto text = rows_to_csv(*v);
    if (!text) return std::unexpected(text.error());
    place(data, loc, target.key, boost::json::string(*text));
  }
  return {};
}

}  // namespace corvane::transform_formats
