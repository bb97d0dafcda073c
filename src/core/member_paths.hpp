#pragma once
// Which member of an object a transform's path or key names. The transform executor and the
// fast path's compiled attribute steps both read paths here, so that a step the plan compiled
// changes the member the executor would.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

// True when the text is a JSONPath query rather than a simple path: it begins with "$" and holds
// ".." or one of ( ) * , : ? @.
bool is_jsonpath_form(std::string_view path);

// "id", "$.id", "['id']" and "$[\"id\"]" give id; "a.b", "items[0]", "$['a b']" and "$" none.
std::optional<std::string> simple_root_key(std::string_view path);

// The member of a root object that a path of `rename_attributes` or `remove_attributes` names: a
// simple path of one segment, read as written ("id", "$.id", "$['a b']", and " qty " with its
// blanks); none for a query, a path of several segments or none.
std::optional<std::string> root_member_path(std::string_view path);

// The member of a root object that a key of `add_attribute` sets: the key as written when it does
// not begin with "$" (the empty key too), and k for "$.k" when k is one segment that is no query;
// none for every other key, which the executor resolves as a path.
std::optional<std::string> added_member_key(std::string_view key);

}  // namespace corvane::json
