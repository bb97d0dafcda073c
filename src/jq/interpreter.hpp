#pragma once
// The interpreter of jq filters, shared by the files of the builtin families.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/function_ref.hpp"
#include "core/json_write.hpp"
#include "jq/ast.hpp"
#include "jq/budget.hpp"
#include "jq/value.hpp"

namespace corvane::jq {


using boost::json::array;
using boost::json::object;
using boost::json::value;




constexpr std::uint64_t step_budget = 5'000'000;
constexpr int max_eval_depth = 1000;
// Stack a single evaluation may use; worker threads have 8 MiB.
constexpr std::size_t stack_budget = 2 * 1024 * 1024;
constexpr std::chrono::seconds time_budget{10};
constexpr std::size_t cache_capacity = 4096;
// Bytes of strings, arrays and objects one run may build (CORVANE__JQ_MAX_BYTES); 64 MiB, and
// twice what its input holds on top.
constexpr std::uint64_t default_byte_budget = 64ull << 20;
// The byte budget before the input's share: CORVANE__JQ_MAX_BYTES, read once, else the default.
std::uint64_t configured_byte_budget();
// A built value at least this large also looks at the clock.
constexpr std::size_t sizeable_bytes = 64 * 1024;
// Bytes counted for one array element or object member beside its own contents.
constexpr std::size_t element_bytes = sizeof(boost::json::value);
constexpr std::size_t member_bytes = sizeof(boost::json::key_value_pair);

// An error raised by the filter (error/1 or a type error): its value.
struct JqError {
  value payload;
};
// An error raised after a try's body handed an output on: it belongs to whoever is downstream.
struct Passthrough {
  JqError error;
  const void* owner;
};
struct Abort {
  std::string message;
};
// "break $name": unwinds to the activation of the label it names.
struct BreakSignal {
  std::uint64_t label;
};
// halt and halt_error: the run ends, nothing catches it; halt_error's text fails the run.
struct Halt {
  std::optional<std::string> error;
};

inline JqError type_error(std::string message) { return JqError{value(std::move(message))}; }

using ClockFunction = std::function<std::chrono::system_clock::time_point()>;
extern thread_local const ClockFunction* installed_clock;

inline std::chrono::system_clock::time_point jq_now() {
  if (installed_clock && *installed_clock) return (*installed_clock)();
  return std::chrono::system_clock::now();
}

// The text jq writes for a value (tojson, tostring, string interpolation): numbers as jq prints
// them, so a whole float reads "1" and not "1.0".
inline void append_jq_text(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: out += jq::number_text(v); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append_jq_text(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        json::append_quoted(out, m.key());
        out += ':';
        append_jq_text(out, m.value());
      }
      out += '}';
      return;
    }
    default: json::append_text(out, v);
  }
}

inline std::string jq_text(const value& v) {
  std::string out;
  append_jq_text(out, v);
  return out;
}

// A value as jq shows it inside a message: its JSON text in at most `room - 1` bytes, cut to
// `room - 4` of them and "..." when it is longer (jq's buffers hold 15 bytes, or 30 for the values
// of path errors).
inline std::string brief(const value& v, std::size_t room = 15) {
  std::string text = json::to_text(v);
  if (text.size() > room - 1) text = text.substr(0, room - 4) + "...";
  return text;
}

inline std::string describe(const value& v) { return fmt::format("{} ({})", jq::type_name(v), brief(v)); }

struct Env;
using EnvPtr = std::shared_ptr<const Env>;
struct Env {
  enum class Kind { Variable, Function, Closure } kind = Kind::Variable;
  EnvPtr parent;
  std::string name;
  std::size_t arity = 0;
  value bound;             // Variable
  const Node* definition;  // Function
  const Node* arg = nullptr;  // Closure
  EnvPtr arg_env;
};

// The scope of a definition (`def name(params): body;`) over `parent`.
inline EnvPtr bind_function(EnvPtr parent, const Node& definition) {
  auto e = std::make_shared<Env>();
  e->kind = Env::Kind::Function;
  e->parent = std::move(parent);
  e->name = definition.name;
  e->arity = definition.params.size();
  e->definition = &definition;
  return e;
}

inline EnvPtr bind_variable(EnvPtr parent, std::string name, value v) {
  auto e = std::make_shared<Env>();
  e->kind = Env::Kind::Variable;
  e->parent = std::move(parent);
  e->name = std::move(name);
  e->bound = std::move(v);
  return e;
}

// The callbacks of the evaluator never outlive the call they are given to: references, not
// owning wrappers (no allocation per nested evaluation).
using Emit = FunctionRef<bool(value)>;
// The path by which a path expression reached one of its outputs; none for a value the
// expression computed instead (`reverse`, `tojson`, a literal): jq reports such a value when it
// is used as a path or indexed further.
using Path = std::optional<array>;
using PathEmit = FunctionRef<bool(Path, value)>;
// An output handed on by reference: it lies inside the input or in a value that lives for the
// call, and is copied only by a receiver that keeps it.
using BorrowEmit = FunctionRef<bool(const value&)>;

value get_path(const value& root, const array& path);
std::string need_string(const value& v, std::string_view fn);
// The text of a value under the format `@name` (text, json, csv, sh, base64, ...).
std::string apply_format(std::string_view name, const value& v);
// A string cut at every occurrence of a separator (the empty separator cuts between characters).
value split_text(std::string_view s, std::string_view sep);

// "Invalid path expression with result ...": a computed value handed over as a path.
JqError invalid_path_result(const value& v);
// "Invalid path expression near attempt to ...": a computed value indexed (with `key`) or, without
// a key, iterated inside a path expression.
JqError invalid_path_step(const value& v, const value* key);
// One step `.[key]` of a path expression from `v`, reached by `p`.
bool index_path(Path p, const value& v, const value& key, const PathEmit& out);


class Interpreter;
// The interpreter running on this thread, for the helpers that build values outside it.
extern thread_local Interpreter* current_interpreter;
// Fails when `bytes` more would pass the running filter's byte budget (nothing when none runs).
void charge_bytes(std::uint64_t bytes);
// The storage of values built by the running filter (the default storage when none runs).
boost::json::storage_ptr built_storage();
// The bytes a value occupies, counted the way the budget counts what is built.
std::uint64_t value_bytes(const value& v);

// ---- helpers shared by the builtin families ----
std::pair<std::int64_t, std::int64_t> slice_bounds(const object& key, std::int64_t size);
value set_path(const value& root, const array& path, std::size_t k, const value& v);
// The value a path names inside root, read in place; a slice on the path is built into `held`.
const value& value_at(const value& root, const array& path, value& held);
// Sets the value at a path inside root in place, building what is missing.
void update_path(value& root, const array& path, std::size_t k, value v);
value delete_path(const value& root, const array& path, std::size_t k);
value delete_paths(value root, std::vector<array> paths);
std::vector<value> sorted_copy(const array& a);
std::size_t code_point_count(std::string_view s);
// The bytes of the character at `pos` (1 for a byte that starts no valid character).
std::size_t code_point_length(std::string_view s, std::size_t pos);
value keys_of(const value& v, bool sorted);
// Compile check: every call names a definition in scope, a parameter or a builtin; every
// variable is bound. The message without the "jq compile error: " prefix.
std::optional<std::string> check_filter(const Node& n);
// Names and arities of the builtin functions.
const std::set<std::pair<std::string, std::size_t>>& builtin_signatures();

class Interpreter {
 public:
  // Runs a whole filter; false when stopped by the callback.
  bool run(const Node& n, const value& in, const Emit& out);

 public:
  struct Depth {
    explicit Depth(Interpreter& i) : i(i) {
      // Both the nesting count and the stack actually used are bounded: frame sizes differ between
      // builds (sanitizers, optimisation), and the stack must never run out.
      // The frame address, not a local's: sanitizers may keep locals on a separate stack.
      const char* here = static_cast<const char*>(__builtin_frame_address(0));
      const auto used = static_cast<std::size_t>(i.stack_base_ - here);
      if (++i.depth_ > max_eval_depth || used > stack_budget) {
        --i.depth_;
        throw Abort{"filter nested too deeply"};
      }
    }
    ~Depth() { --i.depth_; }
    Interpreter& i;
  };

  void step();

  // Fails when `bytes` more would take the run past its byte budget (before they are allocated).
  void charge(std::uint64_t bytes);
  // The storage of the values the run builds, counted against its byte budget.
  boost::json::storage_ptr storage_;
  const ByteBudget* budget_ = nullptr;

  // Evaluates a node for a receiver that only reads its outputs: the forms that pass values on
  // unchanged (a path, an iteration, `select`, pipes of them) hand on references into the input
  // and copy nothing; any other form is evaluated as usual.
  bool eval_borrowed(const Node& n, const value& in, const EnvPtr& env, const BorrowEmit& out);

  static bool iterate_borrowed(const value& t, const BorrowEmit& out);

  // Evaluates all outputs of a node into a list (for arguments that need every value).
  std::vector<value> collect(const Node& n, const value& in, const EnvPtr& env);

  std::optional<value> first_of(const Node& n, const value& in, const EnvPtr& env);

  static const Env* find_variable(const EnvPtr& env, std::string_view name);

  bool eval(const Node& n, const value& in, const EnvPtr& env, const Emit& out);

  // The variables a pattern binds, in order.
  static void pattern_variables(const Node& p, std::vector<std::string>& names);

  // "as P1 ?// P2 ...": each value is bound by the first pattern whose destructuring and body
  // raise no error; every variable of every pattern is bound, null unless its pattern sets it.
  bool bind_alternatives(const Node& n, const value& in, const EnvPtr& env, const Emit& out);

  // Binds the variables of a pattern to the parts of a value; keys in patterns are evaluated
  // against the input and may have several values.
  bool destructure(const Node& pattern, const value& v, const value& in, const EnvPtr& key_env,
                   EnvPtr scope, const std::function<bool(const EnvPtr&)>& body);

  // Binds one value of a reduce or foreach source by the loop's variable or patterns.
  bool bind_loop(const Node& n, const value& x, const value& in, const EnvPtr& env,
                 const std::function<bool(const EnvPtr&)>& body);

  bool recurse_all(const value& v, const Emit& out);

  static std::optional<std::int64_t> whole_index(const value& v) {
    if (v.is_double() && !std::isfinite(v.get_double())) return std::nullopt;
    return index_of_number(v);
  }

  // The value a plain path (`.`, `.a`, `.[0]`, `."k"`, chained) selects inside `in`, without a
  // copy; null where the path leads to no value the normal evaluation would give (an error, a
  // computed key), which then takes over.
  static const value* borrow_path(const Node& n, const value& in);

  // The element of `t` at `key` (a member name or an index), null where there is none.
  static const value& element(const value& t, const value& key);
  static value index_value(const value& t, const value& key);

  static std::pair<std::size_t, std::size_t> slice_bounds(std::size_t size, const value& from,
                                                          const value& to);

  static value slice_value(const value& t, const value& from, const value& to);

  bool iterate(const value& t, const Emit& out);

  // One index or slice step of `n`; an optional step (`.a?`) that fails gives nothing.
  template <class Step>
  static bool guarded_step(const Node& n, const Step& step, const Emit& out) {
    if (!n.optional) return out(step());
    std::optional<value> v;
    try {
      v.emplace(step());
    } catch (const JqError&) {
      return true;
    }
    return out(std::move(*v));
  }

  // Whether an optional iteration (`.[]?`) passes over a value it cannot iterate.
  static bool skips_iteration(const Node& n, const value& t) {
    return n.optional && !t.is_array() && !t.is_object();
  }

  static std::string as_text(const value& v);

  bool interpolate(const Node& n, std::size_t k, std::string acc, const value& in,
                   const EnvPtr& env, const Emit& out);

  bool construct(const Node& n, std::size_t k, object acc, const value& in, const EnvPtr& env,
                 const Emit& out);

  // Runs `body(emit)`, whose outputs `emit` hands to `consume`: an error the body raises goes to
  // `on_error`, whose answer is the call's; one raised while consuming an output belongs to whoever
  // is downstream and passes `owner` (a try, a //) by.
  template <class Body, class Consume, class OnError>
  static bool guarded(const Node& owner, const Body& body, const Consume& consume,
                      const OnError& on_error) {
    bool go_on = true;
    try {
      body([&](auto... output) {
        try {
          go_on = consume(std::move(output)...);
        } catch (JqError& e) {
          throw Passthrough{std::move(e), &owner};
        }
        return go_on;
      });
    } catch (JqError& e) {
      return on_error(e);
    } catch (Passthrough& p) {
      if (p.owner == &owner) throw std::move(p.error);
      throw;
    }
    return go_on;
  }

  bool alternative(const Node& n, const value& in, const EnvPtr& env, const Emit& out);

  bool try_catch(const Node& n, const value& in, const EnvPtr& env, const Emit& out);

  bool if_chain(const Node& n, std::size_t k, const value& in, const EnvPtr& env, const Emit& out);

  static value binary(const std::string& op, const value& l, const value& r);

  static value plus(const value& l, const value& r);

  static value deep_merge(const object& a, const object& b);

  // ---- paths ----

  // Evaluates a path expression over `cur`, reached from the input by `path`: each output comes
  // with the path that reaches it (see Path). Keys, conditions and arguments read `cur`, as they
  // would outside a path expression.
  bool paths(const Node& n, Path path, const value& cur, const EnvPtr& env, const PathEmit& out);

  bool if_paths(const Node& n, std::size_t k, const Path& path, const value& cur,
                const EnvPtr& env, const PathEmit& out);

  // An expression that is not a path expression, inside one: it computes its values, and one that
  // gives back the value at its path keeps the path.
  bool computed_paths(const Node& n, const Path& path, const value& cur, const EnvPtr& env,
                      const PathEmit& out);

  // `..` as a path expression: every value below `v` with its path, `v` first.
  bool recurse_paths(Path path, const value& v, const PathEmit& out);

  // Every path a path expression gives, for the callers that need paths (path, del, updates).
  std::vector<array> all_paths(const Node& n, const value& in, const EnvPtr& env);

  // ---- functions ----

  static const Env* find_function(const EnvPtr& env, std::string_view name, std::size_t arity);

  static const Env* find_closure(const EnvPtr& env, std::string_view name, std::size_t arity);

  // Binds the parameters of a user function, value parameters once per value of their argument.
  bool bind_params(const Env& fn, const Node& call_node, std::size_t k, EnvPtr scope,
                   const value& in, const EnvPtr& caller,
                   const std::function<bool(const EnvPtr&)>& body);

  EnvPtr function_scope(const Env& fn);

  bool call_user(const Env& fn, const Node& call_node, const value& in, const EnvPtr& caller,
                 const Emit& out);

  bool call_user_paths(const Env& fn, const Node& call_node, Path path, const value& cur,
                       const EnvPtr& caller, const PathEmit& out);
  // A call inside a path expression: user functions and parameters as path expressions, builtins
  // by their path form, and any other builtin by the values it computes.
  bool call_paths(const Node& n, Path path, const value& cur, const EnvPtr& env,
                  const PathEmit& out);

  bool call(const Node& n, const value& in, const EnvPtr& env, const Emit& out);
  bool assign(const Node& n, const value& in, const EnvPtr& env, const Emit& out);

  std::uint64_t steps_ = 0;
  std::uint64_t labels_ = 0;
  int depth_ = 0;
  const char* stack_base_ = nullptr;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::vector<NodePtr> literals_;
};

}  // namespace corvane::jq
