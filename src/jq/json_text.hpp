#pragma once
// JSON text as jq reads it (fromjson, and the inputs of jq's test files): JSON, where a value may
// also be one of jq's number words, each with an optional sign and in any letter case: nan, with
// digits after it or not ("nan1234"), reads as NaN, and infinity or inf as an infinity.

#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/json_cursor.hpp"

namespace corvane::jq {

json::JsonResult<boost::json::value> read_jq_json(std::string_view text);

}  // namespace corvane::jq
