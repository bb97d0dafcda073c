#pragma once
// Helpers shared by the attribute kinds: the root member a path names (core/member_paths.hpp,
// which the fast path's compiled steps read too), the parent of a simple path's last segment,
// and renaming a member.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/member_paths.hpp"

namespace corvane::transforms {

using corvane::json::added_member_key;
using corvane::json::root_member_path;
using corvane::json::simple_root_key;

// The root names of all paths when the data is an array and every path is a simple root key.
std::optional<std::vector<std::string>> array_fast_path_keys(const boost::json::value& data,
                                                             const std::vector<std::string>& paths);

struct ParentRef {
  boost::json::value* value;
  std::string last;
};
// The value holding a simple path's last segment, and that segment.
std::optional<ParentRef> resolve_parent(boost::json::value& data, std::string_view path);

// Takes the member `from` (which must exist) out, the members after it keeping their order, and
// sets its value under `to`: a member already named so is replaced where it stands, else the
// value goes to the end (so renaming a member onto itself moves it to the end). The one rename of
// both the transform executor and the fast path's compiled steps, which must agree.
void rename_member(boost::json::object& obj, std::string_view from, std::string_view to);

}  // namespace corvane::transforms
