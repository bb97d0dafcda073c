#pragma once
// The attribute operations the fast path applies itself (removing, renaming and adding top-level
// keys), reduced from a configured transform once when the plan is compiled. Paths and keys are
// read as the transform executor reads them (core/member_paths.hpp): a step names the member the
// executor's kind would change on an object. Any other transform is left to the executor.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "config/types/transform.hpp"

namespace corvane::plan {

// A value added by `add_attribute`: a JSON value as configured, or one of the markers whose value
// the template engine makes at every run (a new UUID, the current Unix time in "s" or "ms").
struct AddLiteral {
  boost::json::value value;
};
struct AddUuid {};
struct AddTimestamp {
  std::string unit;
};
using AddValue = std::variant<AddLiteral, AddUuid, AddTimestamp>;

struct RemoveKeys {
  std::vector<std::string> keys;
};
struct RenameKeys {
  std::vector<std::pair<std::string, std::string>> pairs;  // source member, target as written
};
struct AddKeys {
  std::vector<std::pair<std::string, AddValue>> pairs;
};
using CompiledTransform = std::variant<RemoveKeys, RenameKeys, AddKeys>;

// The transform as a compiled attribute operation, or why it is not one (for example
// "transform 'b64_encode' is not supported").
std::expected<CompiledTransform, std::string> compile_attribute_transform(
    const config::Transform& transform);

// Whether a transform holds no marker start but in `add_attribute` values its compiled step makes
// itself (a new UUID, the clock), names and keys included.
bool only_made_markers(const config::Transform& transform);

}  // namespace corvane::plan
