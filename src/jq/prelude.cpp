// The builtins written in jq itself, compiled once.

#include <mutex>
#include <unordered_map>

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

// Definitions as jq's manual describes these builtins; each may use the ones before it and any
// C++ builtin.
constexpr std::string_view prelude_text = R"jq(
def finites: select(isinfinite or isnan | not);
def normals: select(isnormal);
def toarray: if type == "array" then . else [.] end;
def isvalid(f): try (f | true) catch false;
def pick(pathexps): . as $top | reduce path(pathexps) as $p (null; setpath($p; $top | getpath($p)));
def debug(msg): (msg | debug | empty), .;
def IN(s): any(s == .; .);
def IN(src; s): any(src == s; .);
def INDEX(stream; idx_expr): reduce stream as $row ({}; .[$row | idx_expr | tostring] |= $row);
def INDEX(idx_expr): INDEX(.[]; idx_expr);
def JOIN($idx; idx_expr): [.[] | [., $idx[idx_expr]]];
def JOIN($idx; stream; idx_expr): stream | [., $idx[idx_expr]];
def JOIN($idx; stream; idx_expr; join_expr): stream | [., $idx[idx_expr]] | join_expr;
def combinations: if length == 0 then [] else .[0][] as $x | (.[1:] | combinations) as $w | [$x] + $w end;
def combinations(n): . as $dot | [range(n)] | map($dot) | combinations;
def tostream: path(def r: (.[]? | r), .; r) as $p | getpath($p) | reduce path(.[]?) as $q ([$p, .]; [$p + $q]);
def fromstream(f): {x: null, e: false} as $init
  | foreach f as $i ($init;
      if .e then $init else . end
      | if $i | length == 2
        then setpath(["e"]; $i[0] | length == 0) | setpath(["x"] + $i[0]; $i[1])
        else setpath(["e"]; $i[0] | length == 1) end;
      if .e then .x else empty end);
def truncate_stream(stream): . as $n | null | stream | . as $input
  | if (.[0] | length) > $n then setpath([0]; .[0][$n:]) else empty end;
def dateadd(u; n): . + n;
def datesub(u; n): . - n;
def date: todate;
def input_filename: null;
def get_search_list: [];
def have_literal_numbers: true;
def have_decnum: false;
.
)jq";

// Keeps the parsed definitions together with the environment built from them, so that the tree
// lives as long as the bindings made from its nodes.
struct Prelude {
  NodePtr root;
  EnvPtr env;
};

// The function-local static is initialized once, even when several threads make the first call
// together; the others wait. If building throws, the static stays unset and the next call tries
// again.
const Prelude& prelude() {
  static const Prelude built = [] {
    Prelude p;
    auto parsed = parse_filter_text(prelude_text);
    // The text is a constant, so a parse failure is a programming error and not a fault in a
    // user's filter, hence logic_error rather than a jq error.
    if (!parsed) throw std::logic_error("the jq prelude does not parse: " + parsed.error());
    p.root = *parsed;
    // Each definition sees the ones before it; its own entry is added by the call (recursion).
    for (const Node* d = p.root.get(); d && d->kind == NodeKind::Definition; d = d->kids[1].get()) {
      // The chain follows kids[1], the expression after each definition, and ends at the closing
      // `.` of the text. Order in the text matters: the one-argument INDEX can call the
      // two-argument one because that is already bound.
      p.env = bind_function(p.env, *d);
    }
    return p;
  }();
  return built;
}

}  // namespace

// The reference stays valid until static objects are destroyed at exit. The first call does the
// parsing.
const EnvPtr& prelude_env() { return prelude().env; }

}  // namespace corvane::jq
