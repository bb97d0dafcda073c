/*
 * Renames, removes, keeps and adds members of JSON data in place. Paths that are queries are first
 * resolved to JSON Pointers, which are then looked up one at a time because each edit can move
 * what a raw pointer would refer to; simpler paths go to a root member or to the parent found by
 * walking the segments. Removing and keeping have a shortcut for arrays when every path is a plain
 * root key, applied to each object element. Renaming, keeping and removing by path report no
 * failures, while adding and removing by slash-separated key can return messages.
 */
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/member_paths.hpp"
#include "transforms/jsonpath.hpp"
#include "transforms/kinds.hpp"
#include "transforms/object_edit.hpp"
#include "transforms/paths.hpp"

namespace corvane::transforms {

namespace json = boost::json;

// Yields names only if the data is an array and every path is a plain root key; a single other
// path sends the caller to the general route. An empty path list passes, giving an empty name
// list.
std::optional<std::vector<std::string>> array_fast_path_keys(const json::value& data,
                                                             const std::vector<std::string>& paths) {
  if (!data.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& p : paths) {
    auto n = simple_root_key(p);
    if (!n) return std::nullopt;
    names.push_back(std::move(*n));
  }
  return names;
}

// Walks all segments but the last and does not check that the last exists: for segments a, b, c it
// gives the value at b inside a, and the token c. The result points into the data, so it holds
// only until that part is modified.
std::optional<ParentRef> resolve_parent(json::value& data, std::string_view path) {
  auto segments = split_simple_path(path);
  if (segments.empty()) return std::nullopt;
  json::value* current = &data;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const auto& seg = segments[i];
    if (current->is_array()) {
      auto idx = simple_index(seg);
      if (!idx || *idx >= current->get_array().size()) return std::nullopt;
      current = &current->get_array()[*idx];
    } else if (current->is_object()) {
      current = current->get_object().if_contains(seg);
      if (current == nullptr) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return ParentRef{current, segments.back()};
}

// The member must exist, as the iterator is used unchecked. The value is moved out before the
// erase destroys it, and the other members keep their order; the renamed one goes to the end, or
// overwrites a member already called by the new name, in that one's place.
void rename_member(json::object& obj, std::string_view from, std::string_view to) {
  auto it = obj.find(from);
  json::value v = std::move(it->value());
  obj.stable_erase(it);
  obj[to] = std::move(v);
}

namespace kinds {

namespace {

// Renames what the path names; what it cannot rename (no such member, a parent that is not an
// object, a query that does not parse) it leaves as it is.
void rename_pair(json::value& data, const std::string& path, const std::string& to) {
  if (is_jsonpath_form(path)) {
    auto locations = resolve_locations(path, data);
    if (!locations) return;
    // Later locations are renamed first so that, in a list naming parents before children, a child
    // is reached while its parent's old name still matches the pointer.
    for (auto it = locations->rbegin(); it != locations->rend(); ++it) {
      auto split = split_pointer_last(*it);
      if (!split) continue;
      json::value* parent = find_pointer(data, split->parent);
      if (parent == nullptr || !parent->is_object()) continue;
      auto& obj = parent->get_object();
      if (obj.contains(split->last)) rename_member(obj, split->last, to);
    }
    return;
  }
  if (auto name = root_member_path(path)) {
    if (data.is_object() && data.get_object().contains(*name)) {
      rename_member(data.get_object(), *name, to);
    }
    return;
  }
  auto parent = resolve_parent(data, path);
  if (!parent || !parent->value->is_object()) return;
  auto& obj = parent->value->get_object();
  if (obj.contains(parent->last)) rename_member(obj, parent->last, to);
}

void remove_from_parent(json::value& parent, std::string_view token) {
  if (parent.is_object()) {
    parent.get_object().stable_erase(token);
  } else if (parent.is_array()) {
    auto idx = simple_index(token);
    auto& arr = parent.get_array();
    if (idx && *idx < arr.size()) arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(*idx));
  }
}

// Only object members are removed; array elements stay and are just pruned inside. The kept set
// must hold every ancestor of a kept location, or the branch is cut before the location is
// reached.
void prune_to_kept(json::value& v, const std::string& prefix,
                   const std::unordered_set<std::string>& kept) {
  if (v.is_array()) {
    auto& arr = v.get_array();
    for (std::size_t i = 0; i < arr.size(); ++i)
      prune_to_kept(arr[i], prefix + "/" + std::to_string(i), kept);
  } else if (v.is_object()) {
    auto& obj = v.get_object();
    // Names are copied first because erasing a member disturbs iteration over the object.
    std::vector<std::string> names;
    for (const auto& m : obj) names.emplace_back(m.key());
    for (const auto& name : names) {
      // Locations are escaped pointers, so a member a/b has to be compared as a~1b.
      std::string loc = prefix + "/" + escape_token(name);
      if (kept.empty() || !kept.contains(loc)) {
        obj.erase(name);
      } else {
        prune_to_kept(obj.at(name), loc, kept);
      }
    }
  }
}

// The failure of removing the last piece of a key from an array, or nothing after removing it.
std::optional<std::string> remove_array_piece(json::array& arr, const std::string& piece) {
  std::string_view digits = piece;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  auto text = [&arr] {
    std::string out;
    ::corvane::json::append_text(out, json::value(arr));
    return out;
  };
  if (!all_digits) {
    return fmt::format("invalid digit found in string. Can't find the field '{}' in {}.", piece,
                       text());
  }
  auto idx = simple_index(piece);
  // Only digits after an optional plus sign get this far, so a failed conversion is reported as a
  // number out of range.
  if (!idx) {
    return fmt::format("number too large to fit in target type. Can't find the field '{}' in {}.",
                       piece, text());
  }
  if (*idx >= arr.size()) {
    return fmt::format("removal index (is {}) should be < len (is {}) from {}", *idx, arr.size(),
                       text());
  }
  arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(*idx));
  return std::nullopt;
}

// One RFC 6901 step for the inner pieces of a removal key.
json::value* pointer_step(json::value& v, const std::string& piece) {
  return find_pointer(v, "/" + piece);
}

// Returns the reason for failure, or nothing when done. A key naming a root member is set
// directly, a key starting with $ is treated as a path that may be created, and another key is set
// literally on the root object or on each object in a root array.
std::optional<std::string> add_pair(json::value& data, const std::string& key,
                                    const json::value& value) {
  if (auto name = data.is_object() ? added_member_key(key) : std::nullopt) {
    data.get_object()[*name] = value;
    return std::nullopt;
  }
  if (!key.empty() && key[0] == '$') {
    auto locations = resolve_locations(key, data);
    if (!locations) return locations.error();
    if (!locations->empty()) {
      for (const auto& loc : *locations) {
        json::value* target = find_pointer(data, loc);
        if (target == nullptr) return fmt::format("Cannot find path '{}' in JSON structure", loc);
        *target = value;
      }
      return std::nullopt;
    }
    // Nothing matched, so the path has to be built, which is possible only for names joined by
    // dots.
    if (key.rfind("$.", 0) != 0) {
      return fmt::format(
          "Path '{}' does not exist and cannot be auto-created (only simple dot notation like "
          "$.path.to.key supported)",
          key);
    }
    std::vector<std::string> pieces;
    std::string_view rest = std::string_view(key).substr(2);
    for (;;) {
      auto dot = rest.find('.');
      pieces.emplace_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    json::value* current = &data;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (!current->is_object())
        return fmt::format("Cannot navigate through '{}' - not an object", pieces[i]);
      auto& obj = current->get_object();
      auto* next = obj.if_contains(pieces[i]);
      // Once one object is created, everything below it is new as well, so a failure to navigate
      // can only come before the first creation and leaves no half-built path.
      if (next == nullptr) next = &obj.emplace(pieces[i], json::object()).first->value();
      current = next;
    }
    if (!current->is_object())
      return fmt::format("Cannot add key '{}' - parent is not an object", pieces.back());
    current->get_object()[pieces.back()] = value;
    return std::nullopt;
  }
  if (data.is_object()) {
    data.get_object()[key] = value;
  } else if (data.is_array()) {
    for (auto& e : data.get_array())
      if (e.is_object()) e.get_object()[key] = value;
  } else {
    return std::string("Root JSON value is neither an object nor an array");
  }
  return std::nullopt;
}

}  // namespace

// Every pair is tried, whatever became of the others: the map keeps no order, so a pair that
// cannot be done (an optional member that is absent) must not decide whether the rest run.
Messages rename_attributes(json::value& data, const config::NameMap<std::string>& pairs) {
  for (const auto& [path, to] : pairs) rename_pair(data, path, to);
  return {};
}

Messages remove_attributes(json::value& data, const std::vector<std::string>& paths) {
  if (auto names = array_fast_path_keys(data, paths)) {
    for (auto& e : data.get_array()) {
      if (!e.is_object()) continue;
      for (const auto& n : *names) e.get_object().stable_erase(n);
    }
    return {};
  }
  for (const auto& path : paths) {
    if (is_jsonpath_form(path)) {
      auto locations = resolve_locations(path, data);
      if (!locations) continue;
      // Array elements go from the back: with matches at 1 and 3, removing 1 first would move the
      // old 3 to 2, and the second pointer would hit the old 4.
      for (auto it = locations->rbegin(); it != locations->rend(); ++it) {
        auto split = split_pointer_last(*it);
        if (!split) continue;
        json::value* parent = find_pointer(data, split->parent);
        if (parent != nullptr) remove_from_parent(*parent, split->last);
      }
    } else if (auto name = data.is_object() ? root_member_path(path) : std::nullopt) {
      data.get_object().stable_erase(*name);
    } else if (simple_root_key(path)) {
      // A root key names no element of other data.
    } else if (auto parent = resolve_parent(data, path)) {
      remove_from_parent(*parent->value, parent->last);
    }
  }
  return {};
}

Messages keep_attributes(json::value& data, const std::vector<std::string>& paths) {
  if (auto names = array_fast_path_keys(data, paths)) {
    std::unordered_set<std::string> wanted(names->begin(), names->end());
    for (auto& e : data.get_array()) {
      if (!e.is_object()) continue;
      json::object kept;
      for (auto& m : e.get_object())
        if (wanted.contains(std::string(m.key()))) kept.emplace(m.key(), std::move(m.value()));
      e = std::move(kept);
    }
    return {};
  }
  std::unordered_set<std::string> kept;
  for (const auto& path : paths) {
    auto locations = resolve_locations(path, data);
    // One path that cannot be resolved leaves the data whole, since pruning with an incomplete set
    // would delete members that were to be kept.
    if (!locations) return {};
    for (const auto& loc : *locations) {
      std::size_t pos = 0;
      for (;;) {
        // Adds the location and all its ancestors: /a/b puts the empty root pointer, /a and /a/b
        // in the set.
        auto slash = loc.find('/', pos);
        kept.insert(loc.substr(0, slash));
        if (slash == std::string::npos) break;
        pos = slash + 1;
      }
    }
  }
  prune_to_kept(data, "", kept);
  return {};
}

// Keys are literal root names, not paths. A missing source still yields the target, set to null,
// and in a root array null elements become objects first.
Messages rename_keys(json::value& data, const config::NameMap<std::string>& pairs) {
  auto rename_in = [](json::object& obj, const std::string& from, const std::string& to) {
    // A rename onto the same name keeps the member (setting then erasing would drop it).
    if (from == to) {
      if (!obj.contains(to)) obj[to] = nullptr;
      return;
    }
    json::value moved = nullptr;
    // Copied before the insertion below, which can reallocate the object's members and leave the
    // pointer dangling.
    if (auto* v = obj.if_contains(from)) moved = *v;
    obj[to] = std::move(moved);
    obj.erase(from);
  };
  for (const auto& [from, to] : pairs) {
    if (data.is_object()) {
      rename_in(data.get_object(), from, to);
    } else if (data.is_array()) {
      for (auto& e : data.get_array()) {
        if (e.is_null()) e = json::object();
        if (e.is_object()) rename_in(e.get_object(), from, to);
      }
    }
  }
  return {};
}

Messages remove_keys(json::value& data, const std::vector<std::string>& keys) {
  if (auto names = array_fast_path_keys(data, keys)) {
    for (auto& e : data.get_array()) {
      if (!e.is_object()) continue;
      for (const auto& n : *names) e.get_object().erase(n);
    }
    return {};
  }
  Messages out;
  for (const auto& key : keys) {
    // A leading slash is added when absent, so a/b and /a/b mean the same and the pieces start at
    // position 1.
    std::string slash_path = key.starts_with('/') ? key : "/" + key;
    std::vector<std::string> pieces;
    std::size_t pos = 1;
    for (;;) {
      auto slash = slash_path.find('/', pos);
      pieces.push_back(slash_path.substr(pos, slash == std::string::npos ? std::string::npos
                                                                          : slash - pos));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    bool has_empty = false;
    for (const auto& p : pieces) has_empty = has_empty || p.empty();
    // A key with an empty piece, such as a//b or one with a trailing slash, is skipped without a
    // message.
    if (has_empty) continue;
    json::value* current = &data;
    for (std::size_t i = 0; i + 1 < pieces.size() && current != nullptr; ++i)
      current = pointer_step(*current, pieces[i]);
    if (current == nullptr) continue;
    if (current->is_array()) {
      if (auto err = remove_array_piece(current->get_array(), pieces.back()))
        out.push_back(std::move(*err));
    } else if (current->is_object()) {
      current->get_object().erase(pieces.back());
    }
  }
  return out;
}

// All pairs are tried, and their failures are joined by semicolons into one message; additions
// that succeeded stay in place.
Messages add_attribute(json::value& data, const config::NameMap<json::value>& pairs) {
  std::vector<std::string> failures;
  for (const auto& [key, value] : pairs) {
    if (auto reason = add_pair(data, key, value))
      failures.push_back(fmt::format("Failed to add attribute '{}': {}", key, *reason));
  }
  if (failures.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += failures[i];
  }
  return {std::move(joined)};
}

}  // namespace kinds

}  // namespace corvane::transforms
