#pragma once
// The compiled attribute steps of the fast path (removing, renaming and adding top-level members),
// applied to a result in place with the same outcome as the transform executor's
// `remove_attributes`, `rename_attributes` and `add_attribute` on an object.

#include <boost/json/fwd.hpp>

#include "plan/attribute_transforms.hpp"

namespace corvane::runners {

// False, with the value left as it was, when the value is not an object; the caller then leaves
// the action to the general executor. A rename stops at the first pair whose source is missing or
// whose target exists, as the executor's does. Removal moves the last member into the removed
// one's place (the object's own erase).
bool apply_fast_step(boost::json::value& value, const plan::CompiledTransform& step);

}  // namespace corvane::runners
