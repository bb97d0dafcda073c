#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "transforms/kinds.hpp"
#include "transforms/paths.hpp"
#include "transforms/shaping.hpp"

namespace corvane::transforms {

namespace json = boost::json;

namespace {

// The first run of digits and dots in the text, read as a decimal number with at most one point.
std::optional<double> leading_number(std::string_view text) {
  auto is_part = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  auto b = std::find_if(text.begin(), text.end(), is_part);
  if (b == text.end()) return std::nullopt;
  auto e = std::find_if_not(b, text.end(), is_part);
  std::string run(b, e);
  if (std::count(run.begin(), run.end(), '.') > 1) return std::nullopt;
  if (run == ".") return std::nullopt;
  double v = std::strtod(run.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> group_key_part(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::bool_: return std::string(v.get_bool() ? "true" : "false");
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64:
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return std::to_string(v.get_uint64());
    case json::kind::double_: return ::corvane::json::plain_decimal(v.get_double());
    default: return std::nullopt;
  }
}

void flatten_into(const json::value& v, const std::string& name, const std::string& key,
                  std::string_view separator, std::string_view prefix,
                  std::map<std::string, json::value>& out) {
  auto child_key = [&](const std::string& child) {
    if (child.empty()) return std::string();
    if (key.empty()) return std::string(prefix) + child;
    return key + std::string(separator) + child;
  };
  (void)name;
  if (v.is_object()) {
    std::vector<const json::key_value_pair*> members;
    for (const auto& m : v.get_object()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    for (const auto* m : members) {
      std::string child(m->key());
      flatten_into(m->value(), child, child_key(child), separator, prefix, out);
    }
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      std::string child = std::to_string(i);
      flatten_into(arr[i], child, child_key(child), separator, prefix, out);
    }
  } else {
    out[key] = v;
  }
}

// Steps of the `replace_values` target path; nothing when the walk fails.
json::value* walk_target(json::value& data, std::string_view path) {
  json::value* current = &data;
  std::size_t i = 0;
  auto name_step = [&](std::string_view name) -> json::value* {
    if (current->is_object()) return current->get_object().if_contains(name);
    if (current->is_array()) {
      auto idx = simple_index(name);
      if (!idx || *idx >= current->get_array().size()) return nullptr;
      return &current->get_array()[*idx];
    }
    return nullptr;
  };
  auto read_name = [&] {
    std::size_t b = i;
    while (i < path.size() && path[i] != '.' && path[i] != '[') ++i;
    return path.substr(b, i - b);
  };
  if (!path.empty() && path[0] != '.' && path[0] != '[') {
    current = name_step(read_name());
    if (current == nullptr) return nullptr;
  }
  while (i < path.size()) {
    if (path[i] == '.') {
      ++i;
      current = name_step(read_name());
    } else {
      ++i;
      std::string text;
      bool quoted = false;
      while (i < path.size()) {
        char c = path[i];
        if (c == '\'') quoted = !quoted;
        else if (c == ']' && !quoted) break;
        else text.push_back(c);
        ++i;
      }
      if (i < path.size()) ++i;
      if (auto idx = simple_index(text)) {
        if (!current->is_array() || *idx >= current->get_array().size()) return nullptr;
        current = &current->get_array()[*idx];
      } else if (current->is_object()) {
        current = current->get_object().if_contains(text);
      } else {
        return nullptr;
      }
    }
    if (current == nullptr) return nullptr;
  }
  return current;
}

}  // namespace

std::optional<json::object> group_elements(const json::value& data,
                                           const std::vector<std::string>& names) {
  if (!data.is_array()) return std::nullopt;
  json::object result;
  for (const auto& element : data.get_array()) {
    std::vector<std::string> parts;
    if (element.is_object()) {
      for (const auto& n : names) {
        if (const auto* v = element.get_object().if_contains(n)) {
          if (auto part = group_key_part(*v)) parts.push_back(std::move(*part));
        }
      }
    }
    if (parts.empty()) continue;
    std::sort(parts.begin(), parts.end());
    std::string key;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) key += "::";
      key += parts[i];
    }
    auto it = result.find(key);
    if (it == result.end()) it = result.emplace(key, json::array()).first;
    it->value().get_array().push_back(element);
  }
  return result;
}

json::object flatten_value(const json::value& v, std::string_view separator,
                           std::string_view prefix) {
  std::map<std::string, json::value> entries;
  flatten_into(v, "", "", separator, prefix, entries);
  json::object out;
  for (auto& [k, val] : entries) out.emplace(k, std::move(val));
  return out;
}

namespace kinds {

Messages numerics(json::value& data, const std::vector<std::string>& names) {
  if (!data.is_object()) return {};
  auto& obj = data.get_object();
  for (const auto& name : names) {
    auto* member = obj.if_contains(name);
    if (member == nullptr || !member->is_string()) continue;
    if (auto number = leading_number(member->get_string())) *member = *number;
  }
  return {};
}

void group_by(json::value& data, const std::vector<std::string>& names) {
  if (names.empty() || (names.size() == 1 && names[0].empty()) || names[0] == "null") return;
  if (auto grouped = group_elements(data, names)) data = std::move(*grouped);
}

Messages flatten(json::value& data, const config::TransformFlatten& settings) {
  std::string_view prefix = settings.prefix ? std::string_view(*settings.prefix) : "";
  if (!settings.target) {
    data = flatten_value(data, settings.key_separator, prefix);
    return {};
  }
  auto locations = resolve_locations(*settings.target, data);
  if (!locations) return {locations.error()};
  for (auto it = locations->rbegin(); it != locations->rend(); ++it) {
    auto split = split_pointer_last(*it);
    if (!split) continue;
    json::value* parent = find_pointer(data, split->parent);
    if (parent == nullptr || !parent->is_object()) continue;
    auto& obj = parent->get_object();
    json::object temp;
    const auto* member = obj.if_contains(split->last);
    temp.emplace(split->last, member != nullptr ? *member : json::value(nullptr));
    auto entries = flatten_value(temp, settings.key_separator, prefix);
    for (auto& e : entries) obj[e.key()] = std::move(e.value());
    obj.erase(split->last);
  }
  return {};
}

Messages replace_values(json::value& data, const config::TransformReplaceValues& settings,
                        const TransformContext& context) {
  if (!context.services || !context.services->replace_in_text) return {};
  const auto& replace = context.services->replace_in_text;
  json::value* target = walk_target(data, settings.target_value);
  if (target == nullptr) return {};
  if (!settings.target_key) {
    if (target->is_string()) (void)replace(*target, settings);
    return {};
  }
  if (!target->is_array()) return {};
  for (auto& element : target->get_array()) {
    if (!element.is_object()) continue;
    auto* member = element.get_object().if_contains(*settings.target_key);
    if (member != nullptr && member->is_string()) (void)replace(*member, settings);
  }
  return {};
}

}  // namespace kinds

}  // namespace corvane::transforms
