#pragma once
// The table of builtins written in C++: each family file lists its functions by name and arity,
// and the interpreter asks the one table before the definitions written in jq (prelude.cpp).

#include <cstddef>
#include <span>
#include <string_view>

#include "jq/interpreter.hpp"

namespace corvane::jq {

// One call of a builtin: the call node (its arguments are kids), the input and where the outputs go.
struct CallSite {
  Interpreter& ip;
  const Node& n;
  const value& in;
  const EnvPtr& env;
  const Emit& out;

  const Node& arg(std::size_t k) const { return *n.kids[k]; }
  // Runs the body once per value of argument k, evaluated against the input.
  bool each(std::size_t k, const Emit& body) const { return ip.eval(arg(k), in, env, body); }
};

// One call of a builtin inside a path expression (path(f), del(f), the left side of an update):
// the input is `cur`, reached by `path`, and each output goes on with the path that reaches it.
struct PathSite {
  Interpreter& ip;
  const Node& n;
  const Path& path;
  const value& cur;
  const EnvPtr& env;
  const PathEmit& out;

  const Node& arg(std::size_t k) const { return *n.kids[k]; }
  // Runs the body once per value of argument k, evaluated against the input.
  bool each(std::size_t k, const Emit& body) const { return ip.eval(arg(k), cur, env, body); }
  // Argument k as a path expression over `v`, reached by `p`.
  bool paths_of(std::size_t k, Path p, const value& v, const PathEmit& body) const {
    return ip.paths(arg(k), std::move(p), v, env, body);
  }
};

using Native = bool (*)(const CallSite&);
using PathNative = bool (*)(const PathSite&);

struct NativeEntry {
  std::string_view name;
  std::size_t arity;
  Native fn;
  // The builtin as a path expression, for those jq defines as one (select, recurse, first,
  // getpath, ...); the others count by the values they compute.
  PathNative paths = nullptr;
};

// The families, one file each.
std::span<const NativeEntry> value_natives();   // types, conversions, keys and entries
std::span<const NativeEntry> array_natives();   // sorting, grouping, searching, folding
std::span<const NativeEntry> string_natives();  // case, trimming, splitting, code points
std::span<const NativeEntry> regex_natives();   // test, match, capture, scan, split, sub
std::span<const NativeEntry> path_natives();    // path, paths, getpath, setpath, del
std::span<const NativeEntry> stream_natives();  // generators and control: range, limit, recurse
std::span<const NativeEntry> math_natives();    // the C library's math
std::span<const NativeEntry> date_natives();    // times and dates

// The C++ builtin of that name and arity, or null.
const NativeEntry* find_native(std::string_view name, std::size_t arity);

// The definitions written in jq, as a chain of function entries.
const EnvPtr& prelude_env();

// A builtin that hands on its input unchanged or not at all (select, numbers, debug, ...), as a
// path expression: its outputs keep the path of the input.
template <Native F>
bool keeps_input_path(const PathSite& s) {
  return F(CallSite{s.ip, s.n, s.cur, s.env, [&](value) { return s.out(s.path, s.cur); }});
}

}  // namespace corvane::jq
