// The dispatch of calls: definitions and parameters in scope first, then the one table of C++
// builtins (the family files), then the builtins written in jq (prelude.cpp).

#include <stdexcept>
#include <unordered_map>

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

// The name is only a view, so a key stored in the table relies on the entry's name living as long
// as the table.
struct Signature {
  std::string_view name;
  std::size_t arity;
  bool operator==(const Signature&) const = default;
};

struct SignatureHash {
  std::size_t operator()(const Signature& s) const noexcept {
    return std::hash<std::string_view>{}(s.name) * 31 + s.arity;
  }
};

using NativeTable = std::unordered_map<Signature, const NativeEntry*, SignatureHash>;

// Built at the first call and only read afterwards. The pointers lead into the arrays behind the
// families' spans, which must therefore last as long as the table.
const NativeTable& native_table() {
  static const NativeTable table = [] {
    NativeTable t;
    for (auto family : {value_natives(), array_natives(), string_natives(), regex_natives(),
                        path_natives(), stream_natives(), math_natives(), date_natives()}) {
      for (const auto& e : family) {
        if (!t.emplace(Signature{e.name, e.arity}, &e).second) {
          // Without this check emplace would keep the first entry and silently ignore the second.
          throw std::logic_error(fmt::format("jq builtin {}/{} is listed twice", e.name, e.arity));
        }
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

const NativeEntry* find_native(std::string_view name, std::size_t arity) {
  const auto& table = native_table();
  auto it = table.find(Signature{name, arity});
  return it == table.end() ? nullptr : it->second;
}

const std::set<std::pair<std::string, std::size_t>>& builtin_signatures() {
  static const std::set<std::pair<std::string, std::size_t>> names = [] {
    std::set<std::pair<std::string, std::size_t>> s;
    for (const auto& [signature, entry] : native_table()) {
      s.emplace(std::string(signature.name), signature.arity);
    }
    // The prelude's definitions form a chain of environments, walked here from the newest to the
    // outermost. The set merges a signature that is also native.
    for (const Env* e = prelude_env().get(); e; e = e->parent.get()) s.emplace(e->name, e->arity);
    return s;
  }();
  return names;
}

// The first match wins, so a filter's own definition of map/1 hides the native one, and a native
// hides a prelude definition with the same name and arity. A closure argument runs in the
// environment stored with it, not in that of the call.
bool Interpreter::call(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  const std::size_t arity = n.kids.size();
  if (const Env* fn = find_function(env, n.name, arity)) return call_user(*fn, n, in, env, out);
  if (const Env* c = find_closure(env, n.name, arity)) return eval(*c->arg, in, c->arg_env, out);
  if (const NativeEntry* native = find_native(n.name, arity)) {
    return native->fn(CallSite{*this, n, in, env, out});
  }
  if (const Env* fn = find_function(prelude_env(), n.name, arity)) {
    return call_user(*fn, n, in, env, out);
  }
  throw Abort{fmt::format("{}/{} is not defined", n.name, arity)};
}

// Keeps the same lookup order as `call`, so a name means the same in a path expression as
// elsewhere.
bool Interpreter::call_paths(const Node& n, Path path, const value& cur, const EnvPtr& env,
                             const PathEmit& out) {
  const std::size_t arity = n.kids.size();
  if (const Env* fn = find_function(env, n.name, arity)) {
    return call_user_paths(*fn, n, std::move(path), cur, env, out);
  }
  if (const Env* c = find_closure(env, n.name, arity)) {
    return paths(*c->arg, std::move(path), cur, c->arg_env, out);
  }
  if (const NativeEntry* native = find_native(n.name, arity)) {
    // first/0 brings its own path function; sort/0 has none and goes to computed_paths.
    if (native->paths) return native->paths(PathSite{*this, n, path, cur, env, out});
    return computed_paths(n, path, cur, env, out);
  }
  if (const Env* fn = find_function(prelude_env(), n.name, arity)) {
    return call_user_paths(*fn, n, std::move(path), cur, env, out);
  }
  throw Abort{fmt::format("{}/{} is not defined", n.name, arity)};
}

}  // namespace corvane::jq
