#pragma once
// The compiled attribute steps of the fast path (removing, renaming and adding top-level members),
// applied to a result in place.

#include <boost/json/fwd.hpp>

#include "plan/attribute_transforms.hpp"

namespace corvane::runners {

// False, with the value left as it was, when the value is not an object, and false when an added
// value is a marker's (pairs before it stay applied): its value is the template engine's to make,
// so the caller leaves such a step to the general executor, which resolves it first.
// Removal moves the last member into the removed one's place (the object's own erase). A rename
// takes the old member out the same way and, when it existed, sets its value under the new key:
// a member already there is replaced where it stands, else the value goes to the end, so a
// rename onto itself moves the member to the end. A missing old key renames nothing and the later
// pairs still apply. This is what the executor's kinds do to an object for the members the
// compiled keys name.
bool apply_fast_step(boost::json::value& value, const plan::CompiledTransform& step);

}  // namespace corvane::runners
