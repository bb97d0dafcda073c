#pragma once
// Reading JSON text into a boost::json::value. The text must hold exactly one value, with only
// whitespace around it; failures carry the message and position of the JsonCursor that read it.
// Objects keep their members in the written order; a key written twice keeps the place of its
// first occurrence and the value of its last.

#include <cstdint>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/json_cursor.hpp"

namespace corvane::json {

// The whole text as one value: 127 nested arrays and objects read with the default budget.
JsonResult<boost::json::value> read_json(
    std::string_view text, std::uint32_t depth_budget = JsonCursor::default_depth_budget);

// One value from where the cursor stands, leaving the cursor after it (for readers that meet a
// field holding any JSON).
JsonResult<boost::json::value> read_value(JsonCursor& cursor);

}  // namespace corvane::json
