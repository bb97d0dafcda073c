#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "transforms/kinds.hpp"
#include "transforms/move_paths.hpp"
#include "transforms/paths.hpp"

namespace corvane::transforms {

namespace json = boost::json;

std::vector<std::string> split_move_path(std::string_view path) {
  while (!path.empty() && path[0] == '$') path.remove_prefix(1);
  std::vector<std::string> out;
  std::string piece;
  for (char c : path) {
    if (c == '.' || c == '[' || c == ']') {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

namespace {

void collect(const json::value& v, const std::vector<std::string>& segs, std::size_t at,
             std::string location, std::vector<std::size_t> indexes, std::vector<MoveMatch>& out) {
  if (at == segs.size()) {
    out.push_back(MoveMatch{location.empty() ? "/" : std::move(location), std::move(indexes)});
    return;
  }
  const auto& seg = segs[at];
  if (seg == "*") {
    if (!v.is_array()) return;
    const auto& arr = v.get_array();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      auto next = indexes;
      next.push_back(i);
      collect(arr[i], segs, at + 1, location + "/" + std::to_string(i), std::move(next), out);
    }
    return;
  }
  if (auto idx = simple_index(seg)) {
    if (!v.is_array() || *idx >= v.get_array().size()) return;
    collect(v.get_array()[*idx], segs, at + 1, location + "/" + std::to_string(*idx),
            std::move(indexes), out);
    return;
  }
  if (!v.is_object()) return;
  const auto* member = v.get_object().if_contains(seg);
  if (member == nullptr) return;
  collect(*member, segs, at + 1, location + "/" + seg, std::move(indexes), out);
}

}  // namespace

std::vector<MoveMatch> collect_move_sources(const json::value& data,
                                            const std::vector<std::string>& segments) {
  std::vector<MoveMatch> out;
  collect(data, segments, 0, "", {}, out);
  return out;
}

std::optional<json::value> take_at_location(json::value& data, std::string_view location) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : location) {
    if (c == '/') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.empty()) return std::nullopt;
  json::value* current = &data;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (current->is_array()) {
      auto idx = simple_index(pieces[i]);
      if (!idx || *idx >= current->get_array().size()) return std::nullopt;
      current = &current->get_array()[*idx];
    } else if (current->is_object()) {
      current = current->get_object().if_contains(pieces[i]);
      if (current == nullptr) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  const auto& last = pieces.back();
  if (current->is_array()) {
    auto idx = simple_index(last);
    auto& arr = current->get_array();
    if (!idx || *idx >= arr.size()) return std::nullopt;
    return std::exchange(arr[*idx], nullptr);
  }
  if (current->is_object()) {
    auto& obj = current->get_object();
    auto it = obj.find(last);
    if (it == obj.end()) return std::nullopt;
    json::value taken = std::move(it->value());
    obj.erase(it);
    return taken;
  }
  return std::nullopt;
}

bool set_at_segments(json::value& data, const std::vector<std::string>& segments,
                     json::value value) {
  json::value* current = &data;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    const auto& seg = segments[i];
    if (auto idx = simple_index(seg)) {
      if (!current->is_array()) return false;
      auto& arr = current->get_array();
      if (*idx >= arr.size()) {
        // The index comes from configuration and data alike; growing an array by more than the
        // cap would let one request allocate without bound.
        if (*idx - arr.size() >= kMaxMoveArrayGrowth) return false;
        arr.resize(static_cast<std::size_t>(*idx) + 1);
      }
      json::value& slot = arr[*idx];
      if (last) {
        slot = std::move(value);
        return true;
      }
      if (slot.is_null()) slot = json::object();
      current = &slot;
    } else {
      if (!current->is_object()) return false;
      auto& obj = current->get_object();
      if (last) {
        obj[seg] = std::move(value);
        return true;
      }
      auto* next = obj.if_contains(seg);
      if (next == nullptr) next = &obj.emplace(seg, json::object()).first->value();
      current = next;
    }
  }
  return false;
}

namespace kinds {

Messages move_attributes(json::value& data, const config::NameMap<std::string>& pairs) {
  for (const auto& [source, destination] : pairs) {
    auto matches = collect_move_sources(data, split_move_path(source));
    auto dest_template = split_move_path(destination);
    for (const auto& match : matches) {
      if (match.location == "/") continue;
      std::vector<std::string> dest;
      std::size_t next_index = 0;
      for (const auto& seg : dest_template) {
        if (seg == "*") {
          dest.push_back(next_index < match.indexes.size()
                             ? std::to_string(match.indexes[next_index++])
                             : std::string("0"));
        } else {
          dest.push_back(seg);
        }
      }
      if (dest.empty()) dest.push_back(match.location.substr(match.location.rfind('/') + 1));
      auto taken = take_at_location(data, match.location);
      if (!taken) continue;
      set_at_segments(data, dest, std::move(*taken));
    }
  }
  return {};
}

}  // namespace kinds

}  // namespace corvane::transforms
