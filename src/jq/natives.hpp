#pragma once
// The table of builtins written in C++: each family file lists its functions by name and arity,
// and the interpreter asks the table before the definitions written in jq (prelude.cpp).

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

using Native = bool (*)(const CallSite&);

struct NativeEntry {
  std::string_view name;
  std::size_t arity;
  Native fn;
};

std::span<const NativeEntry> math_natives();
std::span<const NativeEntry> array_natives();
std::span<const NativeEntry> date_natives();

// The C++ builtin of that name and arity, or null.
Native find_native(std::string_view name, std::size_t arity);

// The definitions written in jq, as a chain of function entries, and their signatures.
const EnvPtr& prelude_env();

// Adds the names and arities of both kinds to a signature set.
void add_table_signatures(std::set<std::pair<std::string, std::size_t>>& s);

}  // namespace corvane::jq
