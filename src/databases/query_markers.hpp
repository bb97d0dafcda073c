#pragma once
// Run-time markers in a statement's text become bound parameters, never SQL text. Each marker
// outside quotes becomes one placeholder in the driver's syntax, numbered after the action's
// `params`; a quoted literal that holds a marker becomes one text parameter as a whole, so
// `LIKE '%a|body::q|%'` keeps its meaning. Markers are found as the template engine finds them.
// Comments and quoted identifiers are copied unchanged, markers included: a marker where SQL
// takes no parameter (a table or column name) fails with the server's error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "databases/sql_lexer.hpp"

namespace corvane::databases {

// One value the run resolves for a placeholder.
struct MarkerValue {
  // A template: one marker ("a|body::id|"), an escaping call around one, or a literal's text.
  std::string text;
  // The value is the template's text (a quoted literal); otherwise it keeps the JSON type of
  // what the marker names, as a JSON setting of an action does.
  bool as_text = false;

  bool operator==(const MarkerValue&) const = default;
};

struct BoundStatement {
  std::string sql;
  // One per placeholder added, in the order of their numbers.
  std::vector<MarkerValue> markers;
  // MySQL only: for each "?" of `sql` in text order, the index of its value in the list of the
  // action's params followed by the marker values.
  std::vector<std::size_t> order;
};

// The statement with its markers lifted out, or nothing when it holds none (it then runs as
// written). `param_count` is the number of the action's `params`. SQLite parameters are all
// rewritten with explicit numbers ("?", "?NNN", ":name", "@name", "$name" alike), so mixing them
// with markers keeps every value in its place. Fails only on MySQL, when the statement's own "?"
// placeholders do not match `params` one to one.
std::expected<std::optional<BoundStatement>, std::string> lift_query_markers(
    std::string_view sql, SqlDialect dialect, std::size_t param_count);

}  // namespace corvane::databases
