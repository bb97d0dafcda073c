#pragma once
// The pieces of `move_attributes`: its path form ("*" over array elements, indexes, names), the
// sources a path matches with the indexes its wildcards took, and taking and setting values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace corvane::transforms {

// The most elements a destination index may add to an array in one move.
inline constexpr std::uint64_t kMaxMoveArrayGrowth = 100000;

// Leading "$" removed, split at ".", "[" and "]", empty pieces dropped ("$.items[*].name" gives
// items, *, name).
std::vector<std::string> split_move_path(std::string_view path);

struct MoveMatch {
  std::string location;               // "/items/0/id" (names unescaped); "/" for the root
  std::vector<std::size_t> indexes;   // what the wildcards took, in path order
};

std::vector<MoveMatch> collect_move_sources(const boost::json::value& data,
                                            const std::vector<std::string>& segments);

// Takes the value out: an array element leaves null behind, an object member is swap-removed.
std::optional<boost::json::value> take_at_location(boost::json::value& data,
                                                   std::string_view location);

// Writes the value, creating objects for missing members and growing arrays with nulls (by at
// most kMaxMoveArrayGrowth elements); false when a segment meets the wrong kind of value.
bool set_at_segments(boost::json::value& data, const std::vector<std::string>& segments,
                     boost::json::value value);

}  // namespace corvane::transforms
