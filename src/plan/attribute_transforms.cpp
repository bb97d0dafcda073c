#include "plan/attribute_transforms.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "config/writing/text.hpp"
#include "core/member_paths.hpp"

namespace corvane::plan {
namespace {

// An add value that is one whole marker "a|R|" yields the marker's reference R.
std::optional<std::string_view> whole_marker_reference(std::string_view s) {
  if (s.size() < 4 || !s.starts_with("a|") || !s.ends_with('|')) return std::nullopt;
  const std::string_view r = s.substr(2, s.size() - 3);
  if (r.empty() || r.find('|') != std::string_view::npos) return std::nullopt;
  return r;
}

std::optional<AddValue> classify_add_value(const boost::json::value& value) {
  if (!value.is_string()) return AddLiteral{value};
  const std::string_view s = value.get_string();
  if (auto r = whole_marker_reference(s)) {
    if (s.size() == 7) {
      if (*r == "uuid") return AddUuid{};
      return std::nullopt;
    }
    if (r->find("->") != std::string_view::npos) return std::nullopt;
    if (r->starts_with("timestamp:")) {
      const std::string_view unit = r->substr(10);
      if (unit == "s" || unit == "ms") return AddTimestamp{std::string(unit)};
    }
    return std::nullopt;
  }
  if (s.find("a|") != std::string_view::npos) return std::nullopt;
  return AddLiteral{value};
}

}  // namespace

bool only_made_markers(const config::Transform& transform) {
  boost::json::value written = config::to_json_value(transform);
  auto* object = written.if_object();
  if (object == nullptr) return false;
  if (auto* added = object->if_contains("add_attribute"); added && added->is_object()) {
    boost::json::object kept;
    for (const auto& [name, value] : added->get_object()) {
      const auto classified = classify_add_value(value);
      if (!classified || std::holds_alternative<AddLiteral>(*classified)) kept[name] = value;
    }
    *added = std::move(kept);
  }
  const std::string text = boost::json::serialize(written);
  for (std::string_view start : {"a|", "e|", "i|"}) {
    if (text.find(start) != std::string::npos) return false;
  }
  return true;
}

std::expected<CompiledTransform, std::string> compile_attribute_transform(
    const config::Transform& transform) {
  const boost::json::value written = config::to_json_value(transform);
  if (!written.is_object()) return std::unexpected("transform could not be introspected");
  int operations = 0;
  for (const auto& member : written.get_object()) {
    if (member.value().is_null()) continue;
    const std::string_view name = member.key();
    if (name != "add_attribute" && name != "remove_attributes" && name != "rename_attributes") {
      return std::unexpected(fmt::format("transform '{}' is not supported", name));
    }
    ++operations;
  }
  if (operations != 1) {
    return std::unexpected("transform must set exactly one of remove/rename/add");
  }
  if (transform.remove_attributes) {
    RemoveKeys out;
    for (const auto& entry : *transform.remove_attributes) {
      auto key = json::root_member_path(entry);
      if (!key) return std::unexpected(fmt::format("remove path '{}' is not a simple key", entry));
      out.keys.push_back(std::move(*key));
    }
    return out;
  }
  if (transform.rename_attributes) {
    RenameKeys out;
    for (const auto& [source, target] : *transform.rename_attributes) {
      auto from = json::root_member_path(source);
      if (!from) {
        return std::unexpected(fmt::format("rename path '{}' is not a simple key", source));
      }
      // The executor names the new member by the target as written.
      out.pairs.emplace_back(std::move(*from), target);
    }
    return out;
  }
  if (transform.add_attribute) {
    AddKeys out;
    for (const auto& [name, value] : *transform.add_attribute) {
      auto key = json::added_member_key(name);
      if (!key) return std::unexpected(fmt::format("add key '{}' is not a simple key", name));
      auto classified = classify_add_value(value);
      if (!classified) {
        const std::string shown =
            value.is_string() ? std::string(value.get_string()) : config::to_json_text(value);
        return std::unexpected(
            fmt::format("add_attribute '{}' uses an unsupported marker ('{}')", name, shown));
      }
      out.pairs.emplace_back(std::move(*key), std::move(*classified));
    }
    return out;
  }
  return std::unexpected("transform set no supported operation");
}

}  // namespace corvane::plan
