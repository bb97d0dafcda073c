/*
 * Turns a YAML mapping into name-to-text pairs and installs a lookup that loads them on its first
 * call. Every load problem ends in an empty map, so lookups then find nothing instead of failing.
 */
#include "template_sources/variable_file.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include "config/yaml/scalar.hpp"
#include "config/yaml/tree.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "templates/value_sources.hpp"

namespace corvane::template_sources {

namespace {

constexpr std::string_view kLogTarget = "corvane_interpolate::variable";

std::optional<std::string> scalar_as_text(const yaml::Value& v) {
  if (const auto* b = v.if_bool()) return std::string(*b ? "true" : "false");
  if (const auto* i = v.if_int()) return std::to_string(*i);
  if (const auto* u = v.if_uint()) return std::to_string(*u);
  if (const auto* d = v.if_float()) return yaml::float_text(*d);
  if (const auto* s = v.if_string()) return *s;
  // Nulls, sequences and mappings have no text form here, which makes the caller skip the entry.
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> load_variable_file(const std::optional<std::string>& path) {
  std::map<std::string, std::string> out;
  if (!path) return out;
  std::ifstream in(*path, std::ios::binary);
  std::string text;
  if (in.is_open()) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad() || !text::is_valid_utf8(text)) {
    CORVANE_WARN(kLogTarget, "CORVANE__CX_VAR_FILE could not be read; no variables loaded from it",
                 {"path", *path});
    return out;
  }
  auto tree = yaml::parse(text);
  // A parse error and a document that is not a mapping both end as a null pointer. The pointer
  // refers into `tree`, which must outlive the loop below.
  const yaml::Mapping* map = tree ? tree->if_mapping() : nullptr;
  if (!map) {
    CORVANE_WARN(kLogTarget,
                 "CORVANE__CX_VAR_FILE is not a name -> value map; no variables loaded from it",
                 {"path", *path});
    return out;
  }
  for (const auto& entry : *map) {
    auto name = scalar_as_text(entry.key);
    auto value = scalar_as_text(entry.value);
    // Keys are compared as text, so the number 1 and the string "1" are the same name and the
    // later entry stays.
    if (name && value) out.insert_or_assign(std::move(*name), std::move(*value));
  }
  return out;
}

void install_variable_file_lookup() {
  templates::set_variable_file_lookup([](std::string_view name) -> std::optional<std::string> {
    static std::once_flag once;
    static std::map<std::string, std::string> values;
    // Callers that arrive during the first load wait for it. Afterwards `values` is only read, so
    // the search needs no lock, and later changes to the file or the environment have no effect.
    std::call_once(once, [] {
      const auto read = templates::read_environment("CORVANE__CX_VAR_FILE");
      std::optional<std::string> path;
      if (read.state == templates::EnvironmentRead::State::Value) path = read.text;
      values = load_variable_file(path);
    });
    if (auto it = values.find(std::string(name)); it != values.end()) return it->second;
    return std::nullopt;
  });
}

}  // namespace corvane::template_sources
