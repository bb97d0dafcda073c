#pragma once
// The parsed YAML value as a JSON value, for the parts of a configuration that hold free JSON.

#include <boost/json/fwd.hpp>

#include "config/yaml/value.hpp"

namespace corvane::yaml {

// - null, booleans, integers (int64 or uint64) and strings map to their JSON kinds; finite floats
// to
//   doubles; NaN and the infinities to null, as JSON cannot hold them;
// - sequences become arrays, mappings objects in entry order;
// - tags are dropped: a tagged value converts as the value under its tag;
// - mapping keys become member names: a string key as is, null as "null", a boolean as "true" or
//   "false", an integer in decimal, a float in the form float_text() writes (".inf", "1.5"), and a
//   sequence or mapping key as its compact JSON text ({"a":[1,"x"]}), where a sequence or mapping
//   that is itself a key inside it is written unquoted ({{"k":1}:2}) so that the name stays as
//   long as the key. When two keys give the same name, the later entry's value replaces the
//   earlier one, which keeps its place.
boost::json::value to_json(const Value& v);

}  // namespace corvane::yaml
