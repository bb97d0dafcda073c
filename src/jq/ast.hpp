#pragma once
// The parsed form of a jq filter.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::jq {

enum class NodeKind {
  Identity,     // .
  RecurseAll,   // ..
  Field,        // kids[0] .name  (name)
  Index,        // kids[0] [kids[1]]
  Slice,        // kids[0] [kids[1]:kids[2]] (a missing bound is null literal)
  Iterate,      // kids[0] []
  Literal,      // literal
  Interpolated, // string with \(...) parts: kids alternate Literal strings and expressions; name = format
  Format,       // @name applied to .
  ArrayCons,    // [kids[0]] or [] when no kid
  ObjectCons,   // kids in pairs: key, value
  Negate,       // -kids[0]
  Pipe,         // kids[0] | kids[1]
  Comma,        // kids[0], kids[1]
  Alternative,  // kids[0] // kids[1]
  And,
  Or,
  Binary,       // name = operator
  Try,          // try kids[0] (catch kids[1])
  Optional,     // kids[0]?
  If,           // kids: cond, then, [cond, then]..., else (Identity when absent)
  Reduce,       // kids: source, init, update; name = variable
  Foreach,      // kids: source, init, update, [extract]; name = variable
  Bind,         // kids: source, body[, pattern ?// pattern ...]; name = variable without pattern
  ArrayPattern,  // kids: element patterns
  ObjectPattern, // kids in pairs: key expression, pattern (a Variable node or a nested pattern)
  Variable,     // name
  Call,         // name, kids = arguments
  Assign,       // name = "=", "|=", "+=", ...; kids: path, value
  Definition,   // name, params (kids[0..n-2] are Variable/Call nodes naming params), body last; then rest
  Label,        // label $name | kids[0]
  Break,        // break $name
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  NodeKind kind = NodeKind::Identity;
  std::string name;
  boost::json::value literal;
  std::vector<NodePtr> kids;
  // Definitions: parameter names ("$x" for value parameters) and the scope they open.
  std::vector<std::string> params;
  // reduce and foreach over destructuring patterns (alternatives in order); empty for one variable.
  std::vector<NodePtr> patterns;
  // Field, Index, Slice and Iterate written with a `?` right after them (`.a.b?`, `.[][]?`): a
  // target value that cannot be indexed or iterated gives nothing, and the others go on; errors
  // of the target expression itself still count.
  bool optional = false;
};

// The whole filter, or "jq parse error: ..." without the prefix.
std::expected<NodePtr, std::string> parse_filter_text(std::string_view text);

}  // namespace corvane::jq
