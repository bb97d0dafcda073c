#pragma once
// The compiled attribute steps of the fast path (removing, renaming and adding top-level members),
// applied to a result in place.

#include <boost/json/fwd.hpp>

#include "plan/attribute_transforms.hpp"

namespace corvane::runners {

// False, with the value left as it was, when the value is not an object, and false when an added
// clock has a unit other than "s" and "ms" (pairs before it stay applied).
// Removal takes the member out, the members after it keeping their order. A rename takes the old
// member out the same way and, when it existed, sets its value under the new key: a member
// already there is replaced where it stands, else the value goes to the end, so a rename onto
// itself moves the member to the end. A missing old key renames nothing and the later pairs still
// apply. An added `a|uuid|` is a new time-ordered (version 7) UUID, and `a|timestamp:s|` or
// `a|timestamp:ms|` the Unix time as an integer, as the template engine makes them for the
// executor's kinds, which do the same to an object for the members the compiled keys name.
bool apply_fast_step(boost::json::value& value, const plan::CompiledTransform& step);

}  // namespace corvane::runners
