// The jq interpreter: values are boost::json::value, outputs are produced one at a time through a
// callback that may stop the generator, and every run has a step budget so that a filter that
// never ends (repeat, a recursive definition) fails instead of holding its worker.

#include "templates/jq.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/function_ref.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "templates/jq_ast.hpp"
#include "templates/jq_regex.hpp"
#include "templates/jq_value.hpp"

namespace corvane::templates {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using jq::Node;
using jq::NodeKind;
using jq::NodePtr;

// Counted over a whole run by Interpreter::step(). Going past it throws Abort, which a `try` in
// the filter cannot catch, so the filter has no way to carry on.
constexpr std::uint64_t step_budget = 5'000'000;
// The number of Depth guards that may be alive at once: the 1000th is accepted, the 1001st aborts
// the run.
constexpr int max_eval_depth = 1000;
// Stack a single evaluation may use; worker threads have 8 MiB.
constexpr std::size_t stack_budget = 2 * 1024 * 1024;
// Compared with the clock once in 4096 steps, so a run may overshoot it by the time those steps
// take.
constexpr std::chrono::seconds time_budget{10};
// When the cache holds this many filters, further ones are still compiled and returned but not
// stored. Nothing is evicted.
constexpr std::size_t cache_capacity = 4096;

// An error raised by the filter (error/1 or a type error): its value.
struct JqError {
  // Can be a value of any type, not just a message: `error` throws whatever it is given, and a
  // `catch` handler receives this value as its input.
  value payload;
};
// An error raised after a try's body handed an output on: it belongs to whoever is downstream.
struct Passthrough {
  JqError error;
  // Address of the node that wrapped the error. A handler that catches a Passthrough compares it
  // with its own node: on a match it throws the plain JqError again, otherwise it lets the wrapper
  // travel on to the handler it belongs to.
  const void* owner;
};
// Ends the run. The handlers inside the evaluator catch JqError, Passthrough and BreakSignal but
// not this type, so it reaches run_jq, which turns the message into the returned error.
struct Abort {
  std::string message;
};
// "break $name": unwinds to the activation of the label it names.
struct BreakSignal {
  // A number drawn from Interpreter::labels_, not the label's name. Within a recursive function
  // the same label can be active several times, and the number tells which activation the break
  // belongs to.
  std::uint64_t label;
};

// Wraps the text as a JSON string, so a `catch` handler sees an ordinary string as its input.
JqError type_error(std::string message) { return JqError{value(std::move(message))}; }

using ClockFunction = std::function<std::chrono::system_clock::time_point()>;
// One pointer per thread, so a replaced clock affects runs on this thread and no others. It is not
// owned: the function it points to must outlive the ScopedJqClock that installed it.
thread_local const ClockFunction* installed_clock = nullptr;

// The second test matters as much as the first: calling an empty std::function throws, so an
// installed but empty one falls back to the system clock.
std::chrono::system_clock::time_point jq_now() {
  if (installed_clock && *installed_clock) return (*installed_clock)();
  return std::chrono::system_clock::now();
}

// The text jq writes for a value (tojson, tostring, string interpolation): numbers as jq prints
// them, so a whole float reads "1" and not "1.0".
void append_jq_text(std::string& out, const value& v) {
  // Arrays and objects are walked here instead of being passed to json::append_text, because
  // numbers nested in them must also go through jq::number_text. Strings, booleans and null take
  // the default branch.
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

std::string jq_text(const value& v) {
  std::string out;
  append_jq_text(out, v);
  return out;
}

// Shortens a value for error messages, counting bytes of its JSON text. Up to 11 bytes stay whole;
// longer text keeps its first 10 and gets "...". The string abcdefghijk is 13 bytes with its
// quotes and comes out as "abcdefghi... with the opening quote counted among the ten.
std::string brief(const value& v) {
  std::string text = json::to_text(v);
  if (text.size() > 11) text = text.substr(0, 10) + "...";
  return text;
}

std::string describe(const value& v) { return fmt::format("{} ({})", jq::type_name(v), brief(v)); }

struct Env;
using EnvPtr = std::shared_ptr<const Env>;
// One link in a chain of scopes. A new binding is a new link that points at its parent, and
// existing links are not changed, so every output of a generator can extend the same scope without
// seeing the bindings of its siblings. Lookups walk from the innermost link outwards, and the
// first match shadows the rest.
struct Env {
  enum class Kind { Variable, Function, Closure } kind = Kind::Variable;
  // Null at the outermost link, which is what ends every lookup loop.
  EnvPtr parent;
  std::string name;
  // Belongs to a function's identity: `def f: ...` and `def f(x): ...` can both be visible, and
  // find_function matches name and count together.
  std::size_t arity = 0;
  value bound;             // Variable
  // Points into the compiled tree, which therefore has to stay alive for the whole run. It has a
  // meaning just for the Function kind.
  const Node* definition;  // Function
  // The argument expression, not yet evaluated; it is run each time the parameter is used. It is a
  // raw pointer into the call node, or to a node kept in Interpreter::literals_.
  const Node* arg = nullptr;  // Closure
  // The scope of the caller. Evaluating the argument here, and not in the function's scope, keeps
  // its names bound to what they meant where the call was written.
  EnvPtr arg_env;
};

// Returns a new innermost scope and leaves the parent as it was, so the caller can go on using the
// parent for the next value of a generator.
EnvPtr bind_variable(EnvPtr parent, std::string name, value v) {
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
using PathEmit = FunctionRef<bool(array, value)>;
// An output handed on by reference: it lies inside the input or in a value that lives for the
// call, and is copied only by a receiver that keeps it.
using BorrowEmit = FunctionRef<bool(const value&)>;

value get_path(const value& root, const array& path);
std::string base32_encode(std::string_view bytes);
std::optional<std::string> base32_decode(std::string_view text);
object capture_object(const jq::GroupMatch& m, const std::vector<std::string>& names,
                      std::string_view s);
value match_object(const jq::GroupMatch& m, const std::vector<std::string>& names,
                   std::string_view s);
std::pair<value, value> regex_arguments(const value& re, const value& flags);
jq::Regex make_regex(const value& re, const value& flags);
std::string need_string(const value& v, std::string_view fn);

// Evaluates by backtracking through callbacks: a node hands each output to `out`, and whatever
// consumes it runs inside that call, before the next output is computed. A callback returns false
// to stop the generators above it. The step, depth and time limits add up over the life of the
// object, so one object serves one run.
class Interpreter {
 public:
  // Runs a whole filter; false when stopped by the callback.
  bool run(const Node& n, const value& in, const Emit& out) {
    // The address of this local marks where the run's stack begins. Depth subtracts from it, which
    // relies on a stack that grows towards lower addresses, and it has to be set before the first
    // eval.
    char base;
    stack_base_ = &base;
    return eval(n, in, nullptr, out);
  }

 private:
  struct Depth {
    explicit Depth(Interpreter& i) : i(i) {
      // Both the nesting count and the stack actually used are bounded: frame sizes differ between
      // builds (sanitizers, optimisation), and the stack must never run out.
      char here;
      const auto used = static_cast<std::size_t>(i.stack_base_ - &here);
      // The count is raised inside the condition, so it has to be lowered by hand before throwing:
      // the destructor does not run for an object whose constructor failed.
      if (++i.depth_ > max_eval_depth || used > stack_budget) {
        --i.depth_;
        throw Abort{"filter nested too deeply"};
      }
    }
    ~Depth() { --i.depth_; }
    Interpreter& i;
  };

  void step() {
    // Counts work and not outputs, so a filter that loops without producing anything is stopped
    // too.
    if (++steps_ > step_budget) throw Abort{"filter exceeded its step budget"};
    // Steps that copy large values take long; the clock bounds those runs too.
    if ((steps_ & 0xFFF) == 0 && std::chrono::steady_clock::now() - started_ > time_budget) {
      throw Abort{"filter exceeded its time budget"};
    }
  }

  // Evaluates a node for a receiver that only reads its outputs: the forms that pass values on
  // unchanged (a path, an iteration, `select`, pipes of them) hand on references into the input
  // and copy nothing; any other form is evaluated as usual.
  bool eval_borrowed(const Node& n, const value& in, const EnvPtr& env, const BorrowEmit& out) {
    switch (n.kind) {
      case NodeKind::Identity:
      case NodeKind::Field:
      case NodeKind::Index:
        // borrow_path counts no steps itself, so one is counted here when it succeeds. If it gives
        // null, control leaves the switch and the ordinary eval below produces the value or the
        // error.
        if (const value* v = borrow_path(n, in)) {
          step();
          return out(*v);
        }
        break;
      case NodeKind::Iterate: {
        step();
        Depth depth(*this);
        // With a plain path as target, as in `.items[]`, the elements are handed on where they lie
        // in the input, without copying the array first.
        if (const value* t = borrow_path(*n.kids[0], in)) return iterate_borrowed(*t, out);
        return eval_borrowed(*n.kids[0], in, env,
                             [&](const value& t) { return iterate_borrowed(t, out); });
      }
      case NodeKind::Pipe: {
        step();
        Depth depth(*this);
        // The right side runs inside the left side's callback. That is what makes borrowing
        // possible here: the value `v` refers to stays alive until the right side has finished
        // with it.
        return eval_borrowed(*n.kids[0], in, env, [&](const value& v) {
          return eval_borrowed(*n.kids[1], v, env, out);
        });
      }
      case NodeKind::Call:
        // `select` is treated as the builtin only when neither a function nor a parameter of that
        // name is in scope; a shadowed one must go through the ordinary call.
        if (n.name == "select" && n.kids.size() == 1 && !find_function(env, n.name, 1) &&
            !find_closure(env, n.name, 1)) {
          step();
          Depth depth(*this);
          // A falsy condition returns true, which means "carry on", not "stop". A condition with
          // several truthy outputs passes the input on once for each of them.
          return eval(*n.kids[0], in, env, [&](value c) { return !jq::truthy(c) || out(in); });
        }
        break;
      default: break;
    }
    // Here the value belongs to the lambda's parameter and dies when `out` returns, so a receiver
    // that wants to keep it has to copy it.
    return eval(n, in, env, [&](value v) { return out(v); });
  }

  // Gives array elements in order and object values in stored order. Null is refused like a number
  // or a string, whereas paths() lets null iterate to nothing.
  bool iterate_borrowed(const value& t, const BorrowEmit& out) {
    if (const auto* a = t.if_array()) {
      for (const auto& e : *a) {
        if (!out(e)) return false;
      }
      return true;
    }
    if (const auto* o = t.if_object()) {
      for (const auto& m : *o) {
        if (!out(m.value())) return false;
      }
      return true;
    }
    throw type_error(fmt::format("Cannot iterate over {}", describe(t)));
  }

  // Evaluates all outputs of a node into a list (for arguments that need every value).
  std::vector<value> collect(const Node& n, const value& in, const EnvPtr& env) {
    std::vector<value> all;
    eval(n, in, env, [&](value v) {
      all.push_back(std::move(v));
      return true;
    });
    return all;
  }

  // Returns false from the callback after the first output, so later outputs are not computed and
  // errors they would raise do not occur. An empty optional means the filter had no output, which
  // callers treat differently from an output of null.
  std::optional<value> first_of(const Node& n, const value& in, const EnvPtr& env) {
    std::optional<value> got;
    eval(n, in, env, [&](value v) {
      got = std::move(v);
      return false;
    });
    return got;
  }

  // Also finds labels, which are stored as variables under a "*label*" prefix. The returned
  // pointer is valid as long as the chain behind `env` is held.
  static const Env* find_variable(const EnvPtr& env, std::string_view name) {
    for (const Env* e = env.get(); e; e = e->parent.get()) {
      if (e->kind == Env::Kind::Variable && e->name == name) return e;
    }
    return nullptr;
  }

  // Returns true when all outputs were delivered and false when `out` asked to stop. A caller that
  // passes outputs on has to hand that false upwards, or generators further out would keep
  // running. Errors of the filter travel as C++ exceptions.
  bool eval(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
    step();
    Depth depth(*this);
    switch (n.kind) {
      case NodeKind::Identity: return out(in);
      case NodeKind::RecurseAll: return recurse_all(in, out);
      case NodeKind::Literal: return out(n.literal);
      case NodeKind::Field:
        // A path into the input is read in place: only what it selects is copied.
        if (const value* v = borrow_path(n, in)) return out(*v);
        // Reached when the target is not a plain path or cannot be read in place. index_value then
        // either gives the field or raises the type error that borrow_path only signalled with
        // null.
        return eval(*n.kids[0], in, env, [&](value t) { return out(index_value(t, value(n.name))); });
      case NodeKind::Index:
        if (const value* v = borrow_path(n, in)) return out(*v);
        // The key is the outer loop and the target the inner one, so with several of both, the key
        // changes slowest.
        return eval(*n.kids[1], in, env, [&](value key) {
          return eval(*n.kids[0], in, env, [&](value t) { return out(index_value(t, key)); });
        });
      case NodeKind::Slice:
        // The loops nest from the end bound over the start bound to the target, so the end bound
        // changes slowest.
        return eval(*n.kids[2], in, env, [&](value to) {
          return eval(*n.kids[1], in, env, [&](value from) {
            return eval(*n.kids[0], in, env,
                        [&](value t) { return out(slice_value(t, from, to)); });
          });
        });
      case NodeKind::Iterate:
        if (const value* t = borrow_path(*n.kids[0], in)) return iterate(*t, out);
        // The target's outputs are only read here, so they are taken by reference; iterate then
        // copies the elements one by one.
        return eval_borrowed(*n.kids[0], in, env, [&](const value& t) { return iterate(t, out); });
      case NodeKind::Interpolated: return interpolate(n, 0, std::string(), in, env, out);
      case NodeKind::Format: return out(value(format(n.name, in)));
      // Gives exactly one output, however many the inner filter has: none gives an empty array.
      // The callback returns true throughout, so the inner generator runs to its end.
      case NodeKind::ArrayCons: {
        array a;
        if (!n.kids.empty()) {
          eval(*n.kids[0], in, env, [&](value v) {
            a.push_back(std::move(v));
            return true;
          });
        }
        return out(std::move(a));
      }
      case NodeKind::ObjectCons: return construct(n, 0, object(), in, env, out);
      case NodeKind::Negate:
        return eval(*n.kids[0], in, env, [&](value v) {
          if (!v.is_number()) throw type_error(describe(v) + " cannot be negated");
          // Negation is done as 0 - v through the shared number helper, so it follows the same
          // rules as the binary minus.
          return out(jq::subtract_numbers(value(0), v));
        });
      case NodeKind::Pipe:
        // The left output is borrowed for as long as the right side runs, so a long pipe of field
        // accesses does not copy at each stage.
        return eval_borrowed(*n.kids[0], in, env,
                             [&](const value& v) { return eval(*n.kids[1], v, env, out); });
      case NodeKind::Comma:
        // The && matters: if the receiver stopped during the left side, the right side must not be
        // evaluated.
        return eval(*n.kids[0], in, env, out) && eval(*n.kids[1], in, env, out);
      case NodeKind::Alternative: return alternative(n, in, env, out);
      case NodeKind::And:
      case NodeKind::Or: {
        const bool is_and = n.kind == NodeKind::And;
        return eval(*n.kids[0], in, env, [&](value l) {
          // True when the left side alone decides. For `false and f` the operands differ (true,
          // false) and false is the output; for `true or f` they differ (false, true) and the
          // output is true. The right side is not evaluated then, so its errors do not occur.
          if (is_and != jq::truthy(l)) return out(value(!is_and));
          return eval(*n.kids[1], in, env, [&](value r) { return out(value(jq::truthy(r))); });
        });
      }
      case NodeKind::Binary:
        // The right operand is the outer loop: `(1,2) + (10,20)` gives 11, 12, 21, 22.
        return eval(*n.kids[1], in, env, [&](value r) {
          return eval(*n.kids[0], in, env, [&](value l) { return out(binary(n.name, l, r)); });
        });
      case NodeKind::Try: return try_catch(n, in, env, out);
      case NodeKind::Optional: {
        // `f?` runs as a `try` without a handler. The temporary node lives on this frame until
        // try_catch returns, so its address can serve as the owner mark of a Passthrough.
        Node wrapper;
        wrapper.kind = NodeKind::Try;
        wrapper.kids = {n.kids[0]};
        return try_catch(wrapper, in, env, out);
      }
      case NodeKind::If: return if_chain(n, 0, in, env, out);
      case NodeKind::Reduce: {
        // Every initial value runs a reduction of its own over the source. The state is the
        // callback's own parameter, so the runs do not share it.
        return eval(*n.kids[1], in, env, [&](value acc) {
          eval(*n.kids[0], in, env, [&](value x) {
            auto inner = bind_variable(env, n.name, std::move(x));
            // The new state waits here while the update runs, because the update may still be
            // reading `acc`. Of several outputs the last one counts.
            std::optional<value> last;
            eval(*n.kids[2], acc, inner, [&](value v) {
              last = std::move(v);
              return true;
            });
            // An update without any output sets the state to null. With `reduce (1,2) as $x (0; .
            // + $x)` the state goes 0, 1, 3.
            acc = last ? std::move(*last) : value(nullptr);
            return true;
          });
          return out(std::move(acc));
        });
      }
      case NodeKind::Foreach: {
        // The source is evaluated afresh for each initial value, and `acc` carries the state from
        // one source value to the next.
        return eval(*n.kids[1], in, env, [&](value acc) {
          return eval(*n.kids[0], in, env, [&](value x) {
            auto inner = bind_variable(env, n.name, std::move(x));
            // Each output replaces the state while the update still reads its input (an
            // iteration over it, say): the update reads the state it started from, held apart.
            value state = std::move(acc);
            bool replaced = false;
            const bool more = eval(*n.kids[2], state, inner, [&](value next) {
              // The state is copied before `next` is moved to the receiver. If the update has
              // several outputs, each is emitted and the last one remains as the state.
              acc = next;
              replaced = true;
              // The optional fourth part maps the new state to what is emitted. It sees the loop
              // variable, but its outputs do not alter the state.
              if (n.kids.size() > 3) return eval(*n.kids[3], next, inner, out);
              return out(std::move(next));
            });
            // `acc` was moved from above, so an update that yields nothing has to put the old
            // state back. This differs from `reduce`, where the state becomes null.
            if (!replaced) acc = std::move(state);
            return more;
          });
        });
      }
      case NodeKind::Bind:
        // The children are the source, the body, and then the patterns. More than one pattern
        // means the `?//` form.
        if (n.kids.size() > 3) return bind_alternatives(n, in, env, out);
        return eval(*n.kids[0], in, env, [&](value v) {
          if (n.kids.size() > 2) {
            return destructure(*n.kids[2], v, in, env, env, [&](const EnvPtr& scope) {
              return eval(*n.kids[1], in, scope, out);
            });
          }
          // The body gets the original input, not the bound value, and it runs once for each
          // output of the source.
          return eval(*n.kids[1], in, bind_variable(env, n.name, std::move(v)), out);
        });
      case NodeKind::ArrayPattern:
      case NodeKind::ObjectPattern: throw Abort{"a pattern is not a filter"};
      case NodeKind::Variable: {
        // Tested before the scope is searched, so `$ENV` is an empty object and the environment of
        // the process stays out of a filter's reach.
        if (n.name == "ENV") return out(object());
        const Env* e = find_variable(env, n.name);
        if (!e) throw Abort{"$" + n.name + " is not defined"};
        return out(e->bound);
      }
      case NodeKind::Definition: {
        // The function becomes visible to the rest of the program, child 1. Its body, child 0, is
        // not evaluated until something calls it.
        auto e = std::make_shared<Env>();
        e->kind = Env::Kind::Function;
        e->parent = env;
        e->name = n.name;
        e->arity = n.params.size();
        e->definition = &n;
        return eval(*n.kids[1], in, e, out);
      }
      case NodeKind::Call: return call(n, in, env, out);
      case NodeKind::Assign: return assign(n, in, env, out);
      case NodeKind::Label: {
        // A fresh number for each activation. It is stored as a variable whose "*label*" prefix
        // cannot be part of a jq variable name, so a label and a variable of the same name do not
        // meet.
        const std::uint64_t id = ++labels_;
        const EnvPtr scope =
            bind_variable(env, "*label*" + n.name, value(static_cast<std::uint64_t>(id)));
        try {
          return eval(*n.kids[0], in, scope, out);
        } catch (const BreakSignal& b) {
          // A different number means the break belongs to another activation further out, so it
          // has to travel on.
          if (b.label != id) throw;
          // The break ends the labelled body and nothing more, hence "carry on": `(label $out | 1,
          // break $out, 2), 3` gives 1 and 3.
          return true;
        }
      }
      case NodeKind::Break: {
        const Env* e = find_variable(env, "*label*" + n.name);
        if (!e) throw Abort{"$*label-" + n.name + " is not defined"};
        // Thrown as an exception because the generators to be left are nested C++ calls. Unwinding
        // them also runs the Depth destructors, which keeps the nesting count right.
        throw BreakSignal{e->bound.get_uint64()};
      }
    }
    return true;
  }

  // The variables a pattern binds, in order.
  static void pattern_variables(const Node& p, std::vector<std::string>& names) {
    if (p.kind == NodeKind::Variable) {
      names.push_back(p.name);
      return;
    }
    for (std::size_t k = 0; k < p.kids.size(); ++k) {
      // An object pattern stores key expression and sub-pattern in turn. The even positions are
      // keys and bind nothing.
      if (p.kind == NodeKind::ObjectPattern && k % 2 == 0) continue;
      pattern_variables(*p.kids[k], names);
    }
  }

  // "as P1 ?// P2 ...": each value is bound by the first pattern whose destructuring and body
  // raise no error; every variable of every pattern is bound, null unless its pattern sets it.
  bool bind_alternatives(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
    std::vector<std::string> names;
    for (std::size_t p = 2; p < n.kids.size(); ++p) pattern_variables(*n.kids[p], names);
    return eval(*n.kids[0], in, env, [&](value v) {
      EnvPtr base = env;
      // All names are bound to null first, and the chosen pattern then shadows its own. In `. as
      // [$a] ?// {b: $b} | ...` the body can read `$b` even when the array pattern matched.
      for (const auto& name : names) base = bind_variable(base, name, nullptr);
      for (std::size_t p = 2; p < n.kids.size(); ++p) {
        const bool last = p + 1 == n.kids.size();
        auto body = [&](const EnvPtr& scope) {
          // An error raised by the body itself leaves this lambda as a JqError and makes the loop
          // try the next pattern. Just the errors raised inside `out` are wrapped.
          return eval(*n.kids[1], in, scope, [&](value r) {
            // An error downstream of this binding is not the alternative's to handle.
            try {
              return out(std::move(r));
            } catch (JqError& e) {
              throw Passthrough{std::move(e), &n};
            }
          });
        };
        // The last alternative has no successor, so its own errors go to the caller. It still has
        // to unwrap a Passthrough that this node created.
        if (last) {
          try {
            return destructure(*n.kids[p], v, in, env, base, body);
          } catch (Passthrough& pt) {
            if (pt.owner == &n) throw std::move(pt.error);
            throw;
          }
        }
        try {
          // Outputs the body delivered before it failed are not taken back; the next alternative
          // adds its outputs after them.
          return destructure(*n.kids[p], v, in, env, base, body);
        } catch (JqError&) {
          // The next alternative gets its turn.
        } catch (Passthrough& pt) {
          if (pt.owner == &n) throw std::move(pt.error);
          throw;
        }
      }
      return true;
    });
  }

  // Binds the variables of a pattern to the parts of a value; keys in patterns are evaluated
  // against the input and may have several values.
  bool destructure(const Node& pattern, const value& v, const value& in, const EnvPtr& key_env,
                   EnvPtr scope, const std::function<bool(const EnvPtr&)>& body) {
    step();
    if (pattern.kind == NodeKind::Variable) {
      // The end of the recursion for one variable: `body` is called with a scope that contains
      // everything bound so far. Results are passed on by calling, not by returning, so one
      // pattern can bind several times.
      return body(bind_variable(std::move(scope), pattern.name, v));
    }
    if (pattern.kind == NodeKind::ArrayPattern) {
      // Null is accepted because indexing null gives null: `null as [$a, $b]` binds both variables
      // to null.
      if (!v.is_array() && !v.is_null()) {
        throw type_error(fmt::format("Cannot index {} with number", jq::type_name(v)));
      }
      // Handles element k and calls itself for k + 1 from within the continuation, so each
      // element's variables are already in scope for the following ones. The body runs at the
      // innermost call.
      std::function<bool(std::size_t, EnvPtr)> next = [&](std::size_t k, EnvPtr s) -> bool {
        if (k == pattern.kids.size()) return body(s);
        // Elements beyond the end of the value are null and not an error. The local stays alive
        // through the nested calls that refer to it.
        const value part = index_value(v, value(static_cast<std::int64_t>(k)));
        return destructure(*pattern.kids[k], part, in, key_env, std::move(s),
                           [&](const EnvPtr& inner) { return next(k + 1, inner); });
      };
      return next(0, std::move(scope));
    }
    std::function<bool(std::size_t, EnvPtr)> next = [&](std::size_t k, EnvPtr s) -> bool {
      if (k == pattern.kids.size()) return body(s);
      // Keys and sub-patterns alternate, hence the step of two below. The key is evaluated against
      // the original input in the scope built so far, so a later key may use a variable bound by
      // an earlier pair. Several key values run the body several times.
      return eval(*pattern.kids[k], in, s, [&](value key) {
        if (!key.is_string()) throw type_error(fmt::format("Cannot index {} with {}", jq::type_name(v), jq::type_name(key)));
        const value part = index_value(v, key);
        return destructure(*pattern.kids[k + 1], part, in, key_env, s,
                           [&](const EnvPtr& inner) { return next(k + 2, inner); });
      });
    };
    return next(0, std::move(scope));
  }

  bool recurse_all(const value& v, const Emit& out) {
    step();
    Depth depth(*this);
    // The container comes before its contents: `[1,[2]]` gives `[1,[2]]`, 1, `[2]`, 2.
    if (!out(v)) return false;
    if (const auto* a = v.if_array()) {
      for (const auto& e : *a) {
        if (!recurse_all(e, out)) return false;
      }
    } else if (const auto* o = v.if_object()) {
      for (const auto& m : *o) {
        if (!recurse_all(m.value(), out)) return false;
      }
    }
    return true;
  }

  // Turns a number into an array index by rounding down: 1.7 becomes 1 and -1.5 becomes -2.
  // Unsigned values above the int64 range are held at INT64_MAX; NaN and the infinities give no
  // index.
  static std::optional<std::int64_t> whole_index(const value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get_uint64(), INT64_MAX));
    if (v.is_double() && std::isfinite(v.get_double())) return static_cast<std::int64_t>(std::floor(v.get_double()));
    return std::nullopt;
  }

  // The value a plain path (`.`, `.a`, `.[0]`, `."k"`, chained) selects inside `in`, without a
  // copy; null where the path leads to no value the normal evaluation would give (an error, a
  // computed key), which then takes over.
  static const value* borrow_path(const Node& n, const value& in) {
    // One shared null whose address can stand for a missing key or element. Any other result
    // points into `in`, so it is valid only as long as `in` is alive and unchanged.
    static const value null_value;
    switch (n.kind) {
      case NodeKind::Identity: return &in;
      case NodeKind::Field: {
        const value* t = borrow_path(*n.kids[0], in);
        if (!t) return nullptr;
        // Null stays null through any number of fields, so `.a.b` on an empty object gives null
        // and no error.
        if (t->is_null()) return &null_value;
        const auto* o = t->if_object();
        // Not an error at this point: the caller falls back to index_value, which raises it with
        // the proper text.
        if (!o) return nullptr;
        auto it = o->find(n.name);
        return it == o->end() ? &null_value : &it->value();
      }
      case NodeKind::Index: {
        // A computed key may have several outputs or depend on the scope, and neither can be
        // expressed by returning one pointer.
        if (n.kids[1]->kind != NodeKind::Literal) return nullptr;
        const value& key = n.kids[1]->literal;
        const value* t = borrow_path(*n.kids[0], in);
        if (!t) return nullptr;
        if (t->is_null() && (key.is_string() || key.is_number() || key.is_null()))
          return &null_value;
        if (const auto* o = t->if_object(); o && key.is_string()) {
          auto it = o->find(key.get_string());
          return it == o->end() ? &null_value : &it->value();
        }
        if (const auto* a = t->if_array(); a && key.is_number()) {
          auto i = whole_index(key);
          if (!i) return &null_value;
          // Negative indices count from the end. With 3 elements, -1 becomes 2; -4 becomes -1,
          // which is still out of range and gives null.
          std::int64_t k = *i < 0 ? *i + static_cast<std::int64_t>(a->size()) : *i;
          if (k < 0 || k >= static_cast<std::int64_t>(a->size())) return &null_value;
          return &(*a)[static_cast<std::size_t>(k)];
        }
        return nullptr;
      }
      default: return nullptr;
    }
  }

  // The copying counterpart of borrow_path. eval tries borrow_path first, so both have to agree on
  // what a key selects; the difference is that a mismatch of types throws here.
  static value index_value(const value& t, const value& key) {
    if (t.is_null() && (key.is_string() || key.is_number() || key.is_null())) return nullptr;
    if (const auto* o = t.if_object(); o && key.is_string()) {
      auto it = o->find(key.get_string());
      return it == o->end() ? value(nullptr) : it->value();
    }
    if (const auto* a = t.if_array(); a && key.is_number()) {
      auto i = whole_index(key);
      if (!i) return nullptr;
      std::int64_t k = *i < 0 ? *i + static_cast<std::int64_t>(a->size()) : *i;
      if (k < 0 || k >= static_cast<std::int64_t>(a->size())) return nullptr;
      return (*a)[static_cast<std::size_t>(k)];
    }
    if (key.is_string()) {
      throw type_error(fmt::format("Cannot index {} with \"{}\"", jq::type_name(t),
                                   std::string_view(key.get_string())));
    }
    throw type_error(fmt::format("Cannot index {} with {}", jq::type_name(t), jq::type_name(key)));
  }

  static std::pair<std::size_t, std::size_t> slice_bounds(std::size_t size, const value& from,
                                                          const value& to) {
    // Turns one bound into a position between 0 and `size`: null takes the fallback, a negative
    // number counts from the end, and whatever still lies outside is pulled in.
    auto clamp = [size](const value& v, std::int64_t fallback) -> std::size_t {
      std::int64_t i = fallback;
      if (!v.is_null()) {
        if (!v.is_number()) throw type_error("Start and end indices of an array slice must be numbers");
        i = *whole_index(v);
      }
      if (i < 0) i += static_cast<std::int64_t>(size);
      return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(size)));
    };
    std::size_t a = clamp(from, 0);
    std::size_t b = clamp(to, static_cast<std::int64_t>(size));
    // Guarantees start <= end, which the iterator ranges built from it need. For size 5, -2 with a
    // null end gives 3 and 5, while 4 with 1 gives 4 and 4, an empty slice.
    return {a, std::max(a, b)};
  }

  static value slice_value(const value& t, const value& from, const value& to) {
    if (t.is_null()) return nullptr;
    if (const auto* a = t.if_array()) {
      auto [x, y] = slice_bounds(a->size(), from, to);
      return array(a->begin() + x, a->begin() + y);
    }
    if (const auto* s = t.if_string()) {
      // Strings slice by code points.
      std::vector<std::size_t> offsets;
      // `offsets` receives the byte position of each code point, and after the loop the total
      // length. In "héy" that is 0, 1, 3, 4, so the slice 1 to 2 takes 2 bytes from byte 1, the
      // "é".
      std::string_view sv = *s;
      for (std::size_t pos = 0; pos < sv.size();) {
        offsets.push_back(pos);
        auto cp = text::decode_utf8_at(sv, pos);
        // A byte that does not decode counts as one character, so the loop moves forward on
        // malformed text as well.
        pos += cp ? cp->length : 1;
      }
      // The closing entry lets a slice end at the end of the text. It is not a character, hence
      // the -1 in the next line.
      offsets.push_back(sv.size());
      auto [x, y] = slice_bounds(offsets.size() - 1, from, to);
      return value(sv.substr(offsets[x], offsets[y] - offsets[x]));
    }
    throw type_error(fmt::format("Cannot index {} with object", jq::type_name(t)));
  }

  bool iterate(const value& t, const Emit& out) {
    // The receiver takes its values by value, so this is the place where each element is copied
    // out of the container.
    return iterate_borrowed(t, [&](const value& e) { return out(e); });
  }

  // A string is used as it stands, without quotes or escapes; any other value becomes its JSON
  // text. Interpolation and most formats start from this.
  static std::string as_text(const value& v) {
    if (const auto* s = v.if_string()) return std::string(*s);
    return jq_text(v);
  }

  // Applies one `@name` format, with the name given without the `@`. Bad data raises an error the
  // filter can catch; an unknown name is a fault of the filter itself and aborts at the end of the
  // method.
  static std::string format(std::string_view name, const value& v) {
    if (name == "text") return as_text(v);
    if (name == "json") return jq_text(v);
    if (name == "base64") return base64_encode(as_text(v));
    if (name == "base64d") {
      auto decoded = base64_decode(as_text(v));
      if (!decoded) throw type_error(describe(v) + " is not valid base64 data");
      return *decoded;
    }
    if (name == "base32") return base32_encode(as_text(v));
    if (name == "base32d") {
      auto decoded = base32_decode(as_text(v));
      if (!decoded) throw type_error(describe(v) + " is not valid base32 data");
      return *decoded;
    }
    if (name == "html") {
      std::string out;
      for (char c : as_text(v)) {
        switch (c) {
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          case '&': out += "&amp;"; break;
          case '\'': out += "&#39;"; break;
          case '"': out += "&quot;"; break;
          default: out += c;
        }
      }
      return out;
    }
    if (name == "uri") {
      std::string out;
      // Works on bytes, so one non-ASCII character becomes several escapes: "é" gives %C3%A9. The
      // unsigned type is needed, since isalnum is undefined for negative values.
      for (unsigned char c : as_text(v)) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("%{:02X}", c);
        }
      }
      return out;
    }
    // Both formats share the loop. Null becomes an empty field, numbers and booleans are written
    // bare, and nested containers are refused. In csv, strings are quoted and inner quotes
    // doubled, so the array of a"b, null and 1 gives "a""b",,1.
    if (name == "csv" || name == "tsv") {
      const auto* a = v.if_array();
      if (!a) throw type_error(describe(v) + " cannot be " + std::string(name) + "-formatted, only an array can be");
      std::string out;
      bool first = true;
      for (const auto& e : *a) {
        if (!first) out += name == "csv" ? "," : "\t";
        first = false;
        if (e.is_string()) {
          std::string s(e.get_string());
          if (name == "csv") {
            out += '"';
            for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
            out += '"';
          } else {
            // A tab or line break inside a field would read as a separator in tsv, so these
            // characters and the backslash are written as two-character escapes.
            for (char c : s) {
              if (c == '\t') out += "\\t";
              else if (c == '\n') out += "\\n";
              else if (c == '\r') out += "\\r";
              else if (c == '\\') out += "\\\\";
              else out += c;
            }
          }
        } else if (e.is_number()) {
          out += jq::number_text(e);
        } else if (e.is_bool()) {
          out += e.get_bool() ? "true" : "false";
        } else if (!e.is_null()) {
          throw type_error(describe(e) + " is not valid in a csv row");
        }
      }
      return out;
    }
    if (name == "sh") {
      auto quote = [](const value& e) -> std::string {
        if (e.is_string()) {
          std::string out = "'";
          // Nothing can be escaped inside single quotes in a shell, so a quote closes the string,
          // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
          for (char c : std::string_view(e.get_string())) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
          return out + "'";
        }
        if (e.is_array() || e.is_object()) throw type_error(describe(e) + " can not be escaped for shell");
        return json::to_text(e);
      };
      if (const auto* a = v.if_array()) {
        std::string out;
        // Each element is quoted separately and the results are joined by blanks, so an array
        // becomes one shell word per element.
        for (std::size_t i = 0; i < a->size(); ++i) out += (i ? " " : "") + quote((*a)[i]);
        return out;
      }
      return quote(v);
    }
    throw Abort{std::string(name) + " is not a valid format"};
  }

  static std::string base64_encode(std::string_view s);
  static std::optional<std::string> base64_decode(std::string_view s);

  bool interpolate(const Node& n, std::size_t k, std::string acc, const value& in,
                   const EnvPtr& env, const Emit& out) {
    // Children alternate between literal text at even positions and expressions at odd ones; k is
    // the position and `acc` the text so far. The receiver is called once for each combination of
    // values: "\(1,2)\(3,4)" gives 13, 14, 23, 24.
    if (k == n.kids.size()) return out(value(std::move(acc)));
    const Node& part = *n.kids[k];
    if (k % 2 == 0) {
      acc += std::string_view(part.literal.get_string());
      return interpolate(n, k + 1, std::move(acc), in, env, out);
    }
    return eval(part, in, env, [&](value v) {
      // The format applies to interpolated values and not to the literal text around them: `@uri
      // "a/\(.)"` keeps the slash and escapes the value.
      std::string piece = n.name.empty() ? as_text(v) : format(n.name, v);
      // Builds a new string instead of appending to `acc`, because this callback runs again with
      // the same `acc` for the expression's next output.
      return interpolate(n, k + 1, acc + piece, in, env, out);
    });
  }

  bool construct(const Node& n, std::size_t k, object acc, const value& in, const EnvPtr& env,
                 const Emit& out) {
    // Children alternate between key and value expressions. As with interpolation, several outputs
    // multiply: `{a: (1,2)}` gives two objects.
    if (k == n.kids.size()) return out(value(std::move(acc)));
    return eval(*n.kids[k], in, env, [&](value key) {
      if (!key.is_string()) {
        throw type_error(fmt::format("Object keys must be strings"));
      }
      return eval(*n.kids[k + 1], in, env, [&](value v) {
        // Each value starts from its own copy of the object so far, or the second output of a
        // value expression would find the entries of the first. A key given twice keeps the later
        // value.
        object next = acc;
        next[key.get_string()] = std::move(v);
        return construct(n, k + 2, std::move(next), in, env, out);
      });
    });
  }

  bool alternative(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
    // `any` records that a truthy value was emitted, `go_on` what the receiver answered. Both are
    // needed after the try block, whichever way the left side ended.
    bool any = false;
    bool go_on = true;
    try {
      eval(*n.kids[0], in, env, [&](value v) {
        // False and null on the left are skipped without stopping, so `(null, 2) // 3` gives 2.
        if (!jq::truthy(v)) return true;
        any = true;
        try {
          go_on = out(std::move(v));
        } catch (JqError& e) {
          // Wrapping is what separates an error of the consumer from one of the left side.
          // Unwrapped, it would be caught below and silently dropped.
          throw Passthrough{std::move(e), &n};
        }
        return go_on;
      });
    } catch (JqError&) {
      // Errors on the left count as no value.
    } catch (Passthrough& p) {
      // This activation put the wrapper on, so it takes it off again. Outer handlers then see an
      // ordinary error that they may catch.
      if (p.owner == &n) throw std::move(p.error);
      throw;
    }
    // The right side is used when nothing truthy came from the left. An error after the first
    // value just ends the left side: `(1, error("x"), 2) // 9` gives 1.
    if (any) return go_on;
    return eval(*n.kids[1], in, env, out);
  }

  bool try_catch(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
    bool go_on = true;
    try {
      eval(*n.kids[0], in, env, [&](value v) {
        try {
          // The answer is kept outside the lambda because eval's own result is lost when an
          // exception ends the body.
          go_on = out(std::move(v));
        } catch (JqError& e) {
          // An error raised further down the pipe is not the body's. Without the wrapper, `try f`
          // would also swallow failures of whatever consumes f's outputs.
          throw Passthrough{std::move(e), &n};
        }
        return go_on;
      });
    } catch (JqError& e) {
      // The handler runs with the error's value as input, after the outputs already delivered:
      // `try (1, error("x")) catch .` gives 1 and then "x". Without a handler, the error just ends
      // the outputs.
      if (n.kids.size() > 1) return eval(*n.kids[1], e.payload, env, out);
      return true;
    } catch (Passthrough& p) {
      if (p.owner == &n) throw std::move(p.error);
      throw;
    }
    return go_on;
  }

  // match, capture and scan over the input text.
  bool regex_outputs(const std::string& name, const value& re_arg, const value& flags_arg,
                     const value& in, const Emit& out) {
    auto [re, flags] = regex_arguments(re_arg, flags_arg);
    // `scan` wants every match, so the letter "g" is put before the caller's flags. Flags that are
    // not a string add nothing.
    if (name == "scan") {
      std::string letters = "g";
      if (flags.is_string()) letters += std::string_view(flags.get_string());
      flags = value(letters);
    }
    auto rx = make_regex(re, flags);
    const std::string s = need_string(in, name);
    const auto names = jq::group_names(rx);
    for (const auto& m : jq::find_group_matches(rx, s, false)) {
      // Counts a step for each match, so a text with very many matches is held to the budget too.
      step();
      value r;
      if (name == "match") {
        r = match_object(m, names, s);
      } else if (name == "capture") {
        // For `scan`, a pattern without groups gives the matched text, and one with groups gives
        // an array of the group texts. "a1b2" with `([a-z])([0-9])` gives ["a","1"] and ["b","2"].
        r = capture_object(m, names, s);
      } else if (m.groups.empty()) {
        r = value(s.substr(m.whole.begin, m.whole.end - m.whole.begin));
      } else {
        array texts;
        for (const auto& g : m.groups) {
          // A group that took no part in the match keeps its place as null, so positions in the
          // array still match the group numbers.
          texts.push_back(g ? value(s.substr(g->begin, g->end - g->begin)) : value(nullptr));
        }
        r = std::move(texts);
      }
      if (!out(std::move(r))) return false;
    }
    return true;
  }

  bool if_chain(const Node& n, std::size_t k, const value& in, const EnvPtr& env, const Emit& out) {
    // Children are condition and branch in pairs, with the `else` part last. With five of them, k
    // = 4 means that both conditions failed and just the `else` remains.
    if (k + 1 >= n.kids.size()) return eval(*n.kids.back(), in, env, out);
    // Each output of the condition picks a branch for itself, so `if (true, false) then 1 else 2
    // end` gives 1 and 2.
    return eval(*n.kids[k], in, env, [&](value c) {
      if (jq::truthy(c)) return eval(*n.kids[k + 1], in, env, out);
      return if_chain(n, k + 2, in, env, out);
    });
  }

  // Applies an operator to two single values. Besides the Binary node, assign uses it for the
  // update operators after cutting off their "=".
  static value binary(const std::string& op, const value& l, const value& r) {
    if (op == "==") return jq::compare(l, r) == 0;
    if (op == "!=") return jq::compare(l, r) != 0;
    if (op == "<") return jq::compare(l, r) < 0;
    if (op == "<=") return jq::compare(l, r) <= 0;
    if (op == ">") return jq::compare(l, r) > 0;
    if (op == ">=") return jq::compare(l, r) >= 0;
    if (op == "+") return plus(l, r);
    if (op == "-") {
      if (l.is_number() && r.is_number()) return jq::subtract_numbers(l, r);
      // Removes every occurrence of each right-hand element: [1,2,1] - [1] gives [2]. All pairs
      // are compared, so the cost is the product of both sizes.
      if (l.is_array() && r.is_array()) {
        array out;
        for (const auto& e : l.get_array()) {
          bool drop = false;
          for (const auto& x : r.get_array()) drop = drop || jq::compare(e, x) == 0;
          if (!drop) out.push_back(e);
        }
        return out;
      }
      throw type_error(fmt::format("{} and {} cannot be subtracted", describe(l), describe(r)));
    }
    if (op == "*") {
      if (l.is_number() && r.is_number()) return jq::multiply_numbers(l, r);
      if ((l.is_string() && r.is_number()) || (l.is_number() && r.is_string())) {
        const value& s = l.is_string() ? l : r;
        const double times = jq::as_double(l.is_string() ? r : l);
        if (times <= 0) return nullptr;
        std::string out;
        // The count is rounded up, so "ab" * 1.5 gives "abab". Zero and negative counts have
        // already returned null.
        const auto count = static_cast<std::size_t>(std::ceil(times));
        // The limit is 64 MiB for the result, tested before the first copy is appended.
        if (count * s.get_string().size() > (64u << 20)) throw type_error("Repeat string result too long");
        for (std::size_t i = 0; i < count; ++i) out += std::string_view(s.get_string());
        return value(out);
      }
      if (l.is_object() && r.is_object()) return deep_merge(l.get_object(), r.get_object());
      throw type_error(fmt::format("{} and {} cannot be multiplied", describe(l), describe(r)));
    }
    if (op == "/") {
      if (l.is_number() && r.is_number()) return jq::divide_numbers(l, r);
      if (l.is_string() && r.is_string()) return split(l.get_string(), r.get_string());
      throw type_error(fmt::format("{} and {} cannot be divided", describe(l), describe(r)));
    }
    if (op == "%") {
      if (l.is_number() && r.is_number()) {
        // Both operands are rounded down to whole numbers first, so 5.9 % 3 is 5 % 3 = 2. The sign
        // of the result follows the left operand: -5 % 3 is -2.
        auto a = whole_index(l);
        auto b = whole_index(r);
        if (!a || !b || *b == 0) {
          throw type_error(fmt::format("{} and {} cannot be divided because the divisor is zero",
                                       describe(l), describe(r)));
        }
        // Handled apart because the smallest int64 modulo -1 overflows in C++, while the remainder
        // of a division by -1 is 0 anyway.
        if (*b == -1) return value(0);
        return value(*a % *b);
      }
      throw type_error(fmt::format("{} and {} cannot be divided", describe(l), describe(r)));
    }
    throw Abort{"unknown operator " + op};
  }

  static value plus(const value& l, const value& r) {
    // Null is the neutral element on either side. That lets `add` start from null and work for
    // numbers, strings, arrays and objects alike.
    if (l.is_null()) return r;
    if (r.is_null()) return l;
    if (l.is_number() && r.is_number()) return jq::add_numbers(l, r);
    if (l.is_string() && r.is_string()) {
      std::string s(l.get_string());
      s += std::string_view(r.get_string());
      return value(s);
    }
    if (l.is_array() && r.is_array()) {
      array out = l.get_array();
      for (const auto& e : r.get_array()) out.push_back(e);
      return out;
    }
    if (l.is_object() && r.is_object()) {
      object out = l.get_object();
      // On a common key the right-hand value replaces the left one whole; merging nested objects
      // is what `*` does.
      for (const auto& m : r.get_object()) out[m.key()] = m.value();
      return out;
    }
    throw type_error(fmt::format("{} and {} cannot be added", describe(l), describe(r)));
  }

  // Merges objects level by level and replaces anything else. {"a":{"x":1},"b":1} with
  // {"a":{"y":2},"b":{"z":3}} gives {"a":{"x":1,"y":2},"b":{"z":3}}.
  static value deep_merge(const object& a, const object& b) {
    object out = a;
    for (const auto& m : b) {
      auto it = out.find(m.key());
      if (it != out.end() && it->value().is_object() && m.value().is_object()) {
        it->value() = deep_merge(it->value().get_object(), m.value().get_object());
      } else {
        out[m.key()] = m.value();
      }
    }
    return out;
  }

  static value split(std::string_view s, std::string_view sep) {
    array out;
    // An empty text gives an empty array and not an array with one empty string.
    if (s.empty()) return out;
    // An empty separator splits into characters. It needs its own loop, since find would match an
    // empty string at every position and `start` would not move.
    if (sep.empty()) {
      for (std::size_t pos = 0; pos < s.size();) {
        auto cp = text::decode_utf8_at(s, pos);
        const std::size_t len = cp ? cp->length : 1;
        out.emplace_back(s.substr(pos, len));
        pos += len;
      }
      return out;
    }
    std::size_t start = 0;
    while (true) {
      auto hit = s.find(sep, start);
      // The piece after the last separator is added even when it is empty: "a,b," split at ","
      // gives "a", "b" and "".
      out.emplace_back(s.substr(start, hit == std::string_view::npos ? std::string_view::npos : hit - start));
      if (hit == std::string_view::npos) break;
      start = hit + sep.size();
    }
    return out;
  }

  // ---- paths ----

  bool paths(const Node& n, const value& root, array path, const value& cur, const EnvPtr& env,
             const PathEmit& out) {
    // The counterpart of eval for filters used as places: each output is a path together with the
    // value found there. `path` leads to `cur`, and each form extends it. `path`, `del` and the
    // assignments work through this method, which therefore accepts only forms that name a place.
    step();
    Depth depth(*this);
    switch (n.kind) {
      case NodeKind::Identity: return out(std::move(path), cur);
      case NodeKind::RecurseAll: return recurse_paths(std::move(path), cur, out);
      case NodeKind::Field:
        return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
          p.emplace_back(n.name);
          // A missing field gives null here and the path is still reported, so `.a.b = 1` can name
          // places that do not exist yet.
          return out(std::move(p), index_value(v, value(n.name)));
        });
      case NodeKind::Index:
        return eval(*n.kids[1], root, env, [&](value key) {
          return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
            value got = index_value(v, key);
            p.push_back(key);
            return out(std::move(p), std::move(got));
          });
        });
      case NodeKind::Slice:
        return eval(*n.kids[2], root, env, [&](value to) {
          return eval(*n.kids[1], root, env, [&](value from) {
            return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
              value got = slice_value(v, from, to);
              // A slice becomes one path element, an object with "start" and "end". get_path,
              // set_path and delete_path recognise that shape.
              p.emplace_back(object{{"start", from}, {"end", to}});
              return out(std::move(p), std::move(got));
            });
          });
        });
      case NodeKind::Iterate:
        return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
          if (const auto* a = v.if_array()) {
            for (std::size_t i = 0; i < a->size(); ++i) {
              // Each element gets its own copy of the prefix, since the receiver takes the array
              // over.
              array q = p;
              q.emplace_back(static_cast<std::int64_t>(i));
              if (!out(std::move(q), (*a)[i])) return false;
            }
            return true;
          }
          if (const auto* o = v.if_object()) {
            for (const auto& m : *o) {
              array q = p;
              q.emplace_back(m.key());
              if (!out(std::move(q), m.value())) return false;
            }
            return true;
          }
          // Null has no places inside it, so it yields nothing, where evaluating `.[]` on null
          // raises an error.
          if (v.is_null()) return true;
          throw type_error(fmt::format("Cannot iterate over {}", describe(v)));
        });
      case NodeKind::Pipe:
        return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
          // The right side starts from the place the left side reached, and so extends its path.
          return paths(*n.kids[1], root, std::move(p), v, env, out);
        });
      case NodeKind::Comma:
        return paths(*n.kids[0], root, path, cur, env, out) &&
               paths(*n.kids[1], root, path, cur, env, out);
      case NodeKind::Optional: {
        try {
          return paths(*n.kids[0], root, path, cur, env, out);
        } catch (JqError&) {
          return true;
        }
      }
      case NodeKind::If:
        return if_paths(n, 0, root, path, cur, env, out);
      case NodeKind::Bind:
        return eval(*n.kids[0], cur, env, [&](value v) {
          // The body walks from the same place as the binding itself; the bound value adds nothing
          // to the path.
          return paths(*n.kids[1], root, path, cur, bind_variable(env, n.name, std::move(v)), out);
        });
      case NodeKind::Literal:
        // Of the literals just null is accepted, and it leaves the path as it is. Others break out
        // to the error at the end.
        if (n.literal.is_null()) return out(std::move(path), nullptr);
        break;
      case NodeKind::Call: {
        const auto& name = n.name;
        const auto arity = n.kids.size();
        // No output means no places, so an assignment to `empty` changes nothing.
        if (name == "empty" && arity == 0) return true;
        if (name == "select" && arity == 1) {
          return eval(*n.kids[0], cur, env, [&](value c) {
            // Passes the place on unchanged or not at all. This is what lets `(.[] | select(. >
            // 1)) |= f` touch the chosen elements alone.
            return !jq::truthy(c) || out(path, cur);
          });
        }
        if (name == "recurse" && arity == 0) return recurse_paths(std::move(path), cur, out);
        if (name == "getpath" && arity == 1) {
          return eval(*n.kids[0], cur, env, [&](value p) {
            if (!p.is_array()) throw type_error("Path must be specified as an array");
            array q = path;
            // The given path is appended to the one that led here, so `getpath` also works behind
            // other path steps.
            for (const auto& e : p.get_array()) q.push_back(e);
            value got;
            try {
              got = get_path(cur, p.get_array());
            } catch (JqError&) {
              // A path that runs into a value of the wrong type counts as leading to null; the
              // place itself is still reported.
              got = nullptr;
            }
            return out(std::move(q), std::move(got));
          });
        }
        if ((name == "first" || name == "last") && arity == 0) {
          // Rewrites `first` and `last` as an index by 0 or -1, using temporary nodes that live
          // until the nested call returns. The reported path holds the -1 itself, not the position
          // it stands for.
          Node idx;
          idx.kind = NodeKind::Index;
          auto lit = std::make_shared<Node>();
          lit->kind = NodeKind::Literal;
          lit->literal = name == "first" ? value(0) : value(-1);
          idx.kids = {std::make_shared<Node>(), lit};
          return paths(idx, root, std::move(path), cur, env, out);
        }
        if (const Env* fn = find_function(env, name, arity)) {
          // A function defined in the filter can name a place if its body does, so the body is
          // walked as a path too.
          return call_user_paths(*fn, n, root, std::move(path), cur, env, out);
        }
        if (const Env* c = find_closure(env, name, arity)) {
          // The parameter's expression is walked in the scope of the caller, just as eval does it.
          return paths(*c->arg, root, std::move(path), cur, c->arg_env, out);
        }
        break;
      }
      case NodeKind::Definition: {
        // Same scope link as in eval, so the rest of the program can call the function inside a
        // path expression.
        auto e = std::make_shared<Env>();
        e->kind = Env::Kind::Function;
        e->parent = env;
        e->name = n.name;
        e->arity = n.params.size();
        e->definition = &n;
        return paths(*n.kids[1], root, std::move(path), cur, e, out);
      }
      default: break;
    }
    // Forms that compute a new value, such as arithmetic or object construction, name no place in
    // the input and end here.
    throw type_error(fmt::format("Invalid path expression with result {}", brief(cur)));
  }

  bool if_paths(const Node& n, std::size_t k, const value& root, const array& path,
                const value& cur, const EnvPtr& env, const PathEmit& out) {
    // Same layout as in if_chain. Conditions are evaluated as ordinary filters on the current
    // value, while the branches are walked as paths.
    if (k + 1 >= n.kids.size()) return paths(*n.kids.back(), root, path, cur, env, out);
    return eval(*n.kids[k], cur, env, [&](value c) {
      if (jq::truthy(c)) return paths(*n.kids[k + 1], root, path, cur, env, out);
      return if_paths(n, k + 2, root, path, cur, env, out);
    });
  }

  bool recurse_paths(array path, const value& v, const PathEmit& out) {
    step();
    Depth depth(*this);
    // Reports the container before its contents, so callers that want to leave out the root can
    // test for the empty path.
    if (!out(path, v)) return false;
    if (const auto* a = v.if_array()) {
      for (std::size_t i = 0; i < a->size(); ++i) {
        array q = path;
        q.emplace_back(static_cast<std::int64_t>(i));
        if (!recurse_paths(std::move(q), (*a)[i], out)) return false;
      }
    } else if (const auto* o = v.if_object()) {
      for (const auto& m : *o) {
        array q = path;
        q.emplace_back(m.key());
        if (!recurse_paths(std::move(q), m.value(), out)) return false;
      }
    }
    return true;
  }

  // ---- functions ----

  static const Env* find_function(const EnvPtr& env, std::string_view name, std::size_t arity) {
    for (const Env* e = env.get(); e; e = e->parent.get()) {
      if (e->kind == Env::Kind::Function && e->name == name && e->arity == arity) return e;
      // A nearer parameter of the same name hides a function without arguments. find_closure has
      // the mirrored rule, so at most one of the two finds anything and the order in which callers
      // ask does not change the result.
      if (e->kind == Env::Kind::Closure && e->name == name && arity == 0) return nullptr;
    }
    return nullptr;
  }

  static const Env* find_closure(const EnvPtr& env, std::string_view name, std::size_t arity) {
    // A parameter takes no arguments of its own, so a call with arguments cannot mean one.
    if (arity != 0) return nullptr;
    for (const Env* e = env.get(); e; e = e->parent.get()) {
      if (e->kind == Env::Kind::Closure && e->name == name) return e;
      if (e->kind == Env::Kind::Function && e->name == name && e->arity == 0) return nullptr;
    }
    return nullptr;
  }

  // Binds the parameters of a user function, value parameters once per value of their argument.
  bool bind_params(const Env& fn, const Node& call_node, std::size_t k, EnvPtr scope,
                   const value& in, const EnvPtr& caller,
                   const std::function<bool(const EnvPtr&)>& body) {
    const Node& def = *fn.definition;
    // All parameters are bound. `body` runs here, at the innermost level of the recursion, once
    // for each combination of value parameters.
    if (k == def.params.size()) return body(scope);
    const std::string& param = def.params[k];
    if (param.starts_with('$')) {
      // The argument is evaluated in the caller's scope, so it does not see the parameters bound
      // before it.
      return eval(*call_node.kids[k], in, caller, [&](value v) {
        // A `$x` parameter is visible both as the variable `$x` and as the plain name `x`. The
        // same value is bound twice, once as a variable and once as a closure over a literal.
        auto with_var = bind_variable(scope, param.substr(1), v);
        auto closure = std::make_shared<Env>();
        closure->kind = Env::Kind::Closure;
        closure->parent = with_var;
        closure->name = param.substr(1);
        auto lit = std::make_shared<Node>();
        lit->kind = NodeKind::Literal;
        lit->literal = v;
        // Env::arg does not own its node, so the run keeps the literal alive here.
        literals_.push_back(lit);
        closure->arg = lit.get();
        return bind_params(fn, call_node, k + 1, closure, in, caller, body);
      });
    }
    auto closure = std::make_shared<Env>();
    closure->kind = Env::Kind::Closure;
    closure->parent = std::move(scope);
    closure->name = param;
    // A plain parameter is bound unevaluated: its expression runs anew at each use, on the input
    // found there, and may give any number of outputs.
    closure->arg = call_node.kids[k].get();
    closure->arg_env = caller;
    return bind_params(fn, call_node, k + 1, closure, in, caller, body);
  }

  // find_function returns a raw pointer into the chain, while a new scope needs a shared parent.
  // The copy provides that and keeps the original's parent.
  EnvPtr function_scope(const Env& fn) {
    // The body sees the function itself (for recursion) and what was visible where it was defined.
    auto self = std::make_shared<Env>(fn);
    return self;
  }

  bool call_user(const Env& fn, const Node& call_node, const value& in, const EnvPtr& caller,
                 const Emit& out) {
    // The body runs on the caller's input. Arguments reach it through the scope alone.
    return bind_params(fn, call_node, 0, function_scope(fn), in, caller, [&](const EnvPtr& scope) {
      return eval(*fn.definition->kids[0], in, scope, out);
    });
  }

  bool call_user_paths(const Env& fn, const Node& call_node, const value& root, array path,
                       const value& cur, const EnvPtr& caller, const PathEmit& out) {
    // Value parameters are evaluated on the current value, not on the root, since that is the
    // input the call has at this place.
    return bind_params(fn, call_node, 0, function_scope(fn), cur, caller, [&](const EnvPtr& scope) {
      return paths(*fn.definition->kids[0], root, path, cur, scope, out);
    });
  }

  bool call(const Node& n, const value& in, const EnvPtr& env, const Emit& out);
  bool assign(const Node& n, const value& in, const EnvPtr& env, const Emit& out);

  // Grows over the whole run and is not reset between outputs.
  std::uint64_t steps_ = 0;
  // The number given to the latest label activation; the first one gets 1.
  std::uint64_t labels_ = 0;
  // Raised and lowered by Depth, also when an exception unwinds the stack.
  int depth_ = 0;
  const char* stack_base_ = nullptr;
  // Taken when the object is built, so the time budget starts there and not at the first step.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Owns the literal nodes made for `$name` parameters. They are released with the interpreter, so
  // a run that makes many such calls collects one node for each bound value.
  std::vector<NodePtr> literals_;
};

std::string Interpreter::base64_encode(std::string_view s) { return base64::encode(s); }

std::optional<std::string> Interpreter::base64_decode(std::string_view s) {
  auto out = base64::decode(s, {base64::Alphabet::Standard, base64::Padding::Indifferent});
  if (!out) return std::nullopt;
  return std::move(*out);
}


value get_path(const value& root, const array& path) {
  value cur = root;
  for (const auto& key : path) {
    // Once a step gives null, the rest of the path gives null too, whatever its keys are.
    if (cur.is_null()) return nullptr;
    if (key.is_object()) {
      const auto& o = key.get_object();
      auto from = o.contains("start") ? o.at("start") : value(nullptr);
      auto to = o.contains("end") ? o.at("end") : value(nullptr);
      if (const auto* a = cur.if_array()) {
        std::int64_t size = static_cast<std::int64_t>(a->size());
        auto norm = [&](const value& v, std::int64_t d) {
          std::int64_t i = v.is_null() ? d : static_cast<std::int64_t>(jq::as_double(v));
          if (i < 0) i += size;
          return std::clamp<std::int64_t>(i, 0, size);
        };
        // For 5 elements, a start of -2 becomes 3 and a missing end becomes 5.
        auto x = norm(from, 0);
        auto y = std::max(x, norm(to, size));
        cur = array(a->begin() + x, a->begin() + y);
        continue;
      }
      throw type_error("Cannot update field at object index of " + std::string(jq::type_name(cur)));
    }
    if (const auto* o = cur.if_object(); o && key.is_string()) {
      auto it = o->find(key.get_string());
      // The conditional creates a new value before the assignment. That order matters, because
      // `cur` holds the container the element lies in and assigning destroys it.
      cur = it == o->end() ? value(nullptr) : it->value();
    } else if (const auto* a = cur.if_array(); a && key.is_number()) {
      std::int64_t i = static_cast<std::int64_t>(std::floor(jq::as_double(key)));
      // Fractions are rounded down, and negative indices count from the end. What is out of range
      // after that gives null, not an error.
      if (i < 0) i += static_cast<std::int64_t>(a->size());
      cur = (i < 0 || i >= static_cast<std::int64_t>(a->size())) ? value(nullptr)
                                                                  : (*a)[static_cast<std::size_t>(i)];
    } else {
      throw type_error(fmt::format("Cannot index {} with {}", jq::type_name(cur),
                                   key.is_string() ? "\"" + std::string(key.get_string()) + "\""
                                                   : std::string(jq::type_name(key))));
    }
  }
  return cur;
}

// The [start, end) positions a slice key {"start", "end"} names in an array of `size` elements:
// null means the array's own end, negative counts from the end, and both are clamped.
std::pair<std::int64_t, std::int64_t> slice_bounds(const object& key, std::int64_t size) {
  auto bound = [&](const char* name, std::int64_t absent) {
    auto it = key.find(name);
    std::int64_t i = (it == key.end() || it->value().is_null())
                         ? absent
                         : static_cast<std::int64_t>(jq::as_double(it->value()));
    if (i < 0) i += size;
    return std::clamp<std::int64_t>(i, 0, size);
  };
  const auto x = bound("start", 0);
  // An end before the start is raised to the start: {"start":3,"end":1} on 5 elements gives 3 and
  // 3, an empty slice at position 3.
  return {x, std::max(x, bound("end", size))};
}

value set_path(const value& root, const array& path, std::size_t k, const value& v) {
  // Returns a changed copy and leaves `root` alone: each level copies its container, replaces one
  // child by a recursive call, and hands the copy back. At the end of the path the new value takes
  // the place of whatever was there.
  if (k == path.size()) return v;
  const value& key = path[k];
  if (key.is_string()) {
    if (!root.is_null() && !root.is_object()) {
      throw type_error(fmt::format("Cannot index {} with \"{}\"", jq::type_name(root),
                                   std::string_view(key.get_string())));
    }
    // Null turns into the container the key asks for, so missing levels are created on the way:
    // setting ["a",1] to 5 in null gives {"a":[null,5]}.
    object o = root.is_object() ? root.get_object() : object();
    auto it = o.find(key.get_string());
    value child = it == o.end() ? value(nullptr) : it->value();
    o[key.get_string()] = set_path(child, path, k + 1, v);
    return o;
  }
  if (key.is_number()) {
    if (!root.is_null() && !root.is_array()) {
      throw type_error(fmt::format("Cannot index {} with number", jq::type_name(root)));
    }
    array a = root.is_array() ? root.get_array() : array();
    std::int64_t i = static_cast<std::int64_t>(std::floor(jq::as_double(key)));
    if (i < 0) i += static_cast<std::int64_t>(a.size());
    // A negative index can reach existing elements but cannot extend an array to the front: -3 on
    // 2 elements is still -1 after the correction.
    if (i < 0) throw type_error("Out of bounds negative array index");
    // Writing to an index allocates all elements below it, so the highest index has a limit.
    if (i > 10'000'000) throw type_error("Array index too large");
    // The gap up to the new index is filled with nulls.
    if (static_cast<std::size_t>(i) >= a.size()) a.resize(static_cast<std::size_t>(i) + 1);
    a[static_cast<std::size_t>(i)] = set_path(a[static_cast<std::size_t>(i)], path, k + 1, v);
    return a;
  }
  if (key.is_object()) {
    array a = root.is_array() ? root.get_array() : array();
    const auto& o = key.get_object();
    std::int64_t size = static_cast<std::int64_t>(a.size());
    const auto [x, y] = slice_bounds(o, size);
    // The slice is cut out as an array of its own, the rest of the path is applied to it, and the
    // result is put back between the untouched ends. It may change in length: positions 1 to 3 of
    // [1,2,3,4] set to [9] give [1,9,4].
    value current = array(a.begin() + x, a.begin() + y);
    value replaced = set_path(current, path, k + 1, v);
    if (!replaced.is_array()) throw type_error("A slice of an array can only be assigned another array");
    array out(a.begin(), a.begin() + x);
    for (const auto& e : replaced.get_array()) out.push_back(e);
    out.insert(out.end(), a.begin() + y, a.end());
    return out;
  }
  throw type_error(fmt::format("Cannot update field at object index of {}", jq::type_name(root)));
}

value delete_path(const value& root, const array& path, std::size_t k) {
  if (root.is_null()) return nullptr;
  // Reads a key at once, so k has to lie inside the path. delete_paths deals with the empty path
  // before calling.
  const value& key = path[k];
  const bool last = k + 1 == path.size();
  if (key.is_string()) {
    if (!root.is_object()) {
      throw type_error(fmt::format("Cannot delete field at object index of {}", jq::type_name(root)));
    }
    object o = root.get_object();
    auto it = o.find(key.get_string());
    // Nothing there to delete: the object is returned as it is, and not treated as an error.
    if (it == o.end()) return o;
    if (last) {
      // The plain erase of a boost object moves its last member into the gap; this one keeps the
      // remaining members in order.
      o.stable_erase(it);
    } else {
      it->value() = delete_path(it->value(), path, k + 1);
    }
    return o;
  }
  if (key.is_number()) {
    if (!root.is_array()) {
      throw type_error(fmt::format("Cannot delete field at index of {}", jq::type_name(root)));
    }
    array a = root.get_array();
    std::int64_t i = static_cast<std::int64_t>(std::floor(jq::as_double(key)));
    if (i < 0) i += static_cast<std::int64_t>(a.size());
    // An index outside the array deletes nothing.
    if (i < 0 || i >= static_cast<std::int64_t>(a.size())) return a;
    if (last) {
      a.erase(a.begin() + i);
    } else {
      a[static_cast<std::size_t>(i)] = delete_path(a[static_cast<std::size_t>(i)], path, k + 1);
    }
    return a;
  }
  if (key.is_object() && root.is_array()) {
    const auto& a = root.get_array();
    const auto& o = key.get_object();
    std::int64_t size = static_cast<std::int64_t>(a.size());
    const auto [x, y] = slice_bounds(o, size);
    if (last) {
      // Removing a slice joins what lies before it with what lies after it.
      array out(a.begin(), a.begin() + x);
      out.insert(out.end(), a.begin() + y, a.end());
      return out;
    }
    value inner = delete_path(array(a.begin() + x, a.begin() + y), path, k + 1);
    array out(a.begin(), a.begin() + x);
    // The inner call was given an array and returns one for every key it accepts there, so
    // get_array does not fail.
    for (const auto& e : inner.get_array()) out.push_back(e);
    out.insert(out.end(), a.begin() + y, a.end());
    return out;
  }
  throw type_error(fmt::format("Cannot delete field at index of {}", jq::type_name(root)));
}

value delete_paths(value root, std::vector<array> paths) {
  // Longest and last paths first, so that deleting one does not shift the others.
  std::sort(paths.begin(), paths.end(), [](const array& a, const array& b) {
    return jq::compare(value(a), value(b)) > 0;
  });
  for (const auto& p : paths) {
    // The empty path names the whole value, and deleting that leaves null.
    if (p.empty()) return nullptr;
    root = delete_path(root, p, 0);
  }
  return root;
}

std::int64_t seconds_of(const value& v, std::string_view fn);

// Seconds since the epoch (or a broken-down time) written in UTC with a strftime format.
std::string format_time(const value& input, const std::string& format) {
  // A broken-down time is first turned into seconds, so both kinds of input take the same way from
  // here.
  const value seconds = input.is_array() ? value(seconds_of(input, "strftime/1")) : input;
  if (!seconds.is_number()) throw type_error("strftime/1 requires parsed datetime inputs");
  const double d = jq::as_double(seconds);
  // The range is tested before the conversion, as converting a double that does not fit into
  // time_t is undefined.
  if (!std::isfinite(d) || std::fabs(d) > 1e15) throw type_error("strftime/1: time out of range");
  const std::time_t t = static_cast<std::time_t>(std::floor(d));
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) throw type_error("strftime/1: time out of range");
  char buf[512];
  const std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tm);
  // strftime returns 0 both for a result too long for the buffer and for an empty one. Just an
  // empty format is taken as the second case; otherwise it is an error.
  if (n == 0 && !format.empty()) throw type_error("strftime/1: unknown system failure");
  return std::string(buf, n);
}

std::vector<value> sorted_copy(const array& a) {
  std::vector<value> items(a.begin(), a.end());
  // A stable sort keeps equal elements in their input order, although the public results of `sort`
  // and `unique` are built from whole values.
  std::stable_sort(items.begin(), items.end(),
                   [](const value& x, const value& y) { return jq::compare(x, y) < 0; });
  return items;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) {
    auto cp = text::decode_utf8_at(s, pos);
    // A malformed byte counts as one character, the same rule that slicing and splitting use, so
    // lengths and positions agree.
    pos += cp ? cp->length : 1;
  }
  return n;
}

value keys_of(const value& v, bool sorted) {
  array out;
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) out.emplace_back(m.key());
    // Sorting is for `keys` alone; `keys_unsorted` and `to_entries` want the stored order. Array
    // indices come out in ascending order either way.
    if (sorted) {
      auto items = sorted_copy(out);
      out = array(items.begin(), items.end());
    }
    return out;
  }
  if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) out.emplace_back(static_cast<std::int64_t>(i));
    return out;
  }
  throw type_error(describe(v) + " has no keys");
}

value to_number(const value& v) {
  if (v.is_number()) return v;
  if (const auto* s = v.if_string()) {
    // Text goes through the JSON reader and has to come out as a number. Other valid JSON, such as
    // the text true, is refused like text that does not parse.
    auto parsed = json::read_json(*s);
    if (parsed && parsed->is_number()) return *parsed;
    throw type_error(fmt::format("Cannot parse '{}' as JSON", std::string_view(*s)));
  }
  throw type_error(describe(v) + " cannot be parsed as a number");
}

value flatten(const array& a, double depth) {
  array out;
  for (const auto& e : a) {
    // `depth` counts the levels still to be opened: with 1, [1,[2,[3]]] becomes [1,2,[3]], and
    // with 0 nothing changes.
    if (e.is_array() && depth > 0) {
      const value inner = flatten(e.get_array(), depth - 1);
      for (const auto& x : inner.get_array()) out.push_back(x);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

const array& need_array(const value& v, std::string_view what) {
  // `what` is the verb of the message, as in "Cannot sort ...". The result refers into `v` and
  // must not outlive it.
  if (!v.is_array()) throw type_error(fmt::format("Cannot {} {}", what, describe(v)));
  return v.get_array();
}

std::string need_string(const value& v, std::string_view fn) {
  // Returns a copy, so the text stays usable after the value is gone.
  if (!v.is_string()) throw type_error(fmt::format("{} input must be a string", fn));
  return std::string(v.get_string());
}

bool contains(const value& a, const value& b) {
  if (a.is_object() && b.is_object()) {
    for (const auto& m : b.get_object()) {
      // Each key of `b` must exist in `a`, and its value must be contained in turn. Extra keys in
      // `a` do not matter.
      auto it = a.get_object().find(m.key());
      if (it == a.get_object().end() || !contains(it->value(), m.value())) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    for (const auto& x : b.get_array()) {
      bool found = false;
      // Each element of `b` needs some element of `a` that contains it, not one that equals it:
      // ["foobar"] contains ["bar"].
      for (const auto& y : a.get_array()) found = found || contains(y, x);
      if (!found) return false;
    }
    return true;
  }
  if (a.is_string() && b.is_string()) {
    return std::string_view(a.get_string()).find(std::string_view(b.get_string())) !=
           std::string_view::npos;
  }
  // Numbers, booleans and nulls are contained when they are equal. Different types raise an error
  // instead of giving false.
  if (jq::type_name(a) == jq::type_name(b)) return jq::compare(a, b) == 0;
  throw type_error(fmt::format("{} and {} cannot have their containment checked", describe(a),
                               describe(b)));
}

jq::Regex make_regex(const value& re, const value& flags) {
  if (!re.is_string()) throw type_error(describe(re) + " cannot be matched, as it is not a string");
  // Flags that are not a string, null in particular, mean no flags.
  const std::string_view letters = flags.is_string() ? std::string_view(flags.get_string()) : "";
  auto rx = jq::compile_regex(re.get_string(), letters);
  // A pattern that does not compile becomes an error of the filter, so `try` can catch it.
  if (!rx) throw type_error(std::move(rx.error()));
  return std::move(*rx);
}

// The pieces of `s` between the matches of `rx`, the empty ones included.
array split_by_regex(const jq::Regex& rx, std::string_view s) {
  array r;
  std::size_t last = 0;
  for (const auto& m : jq::find_matches(rx, s, true)) {
    // `last` is the end of the previous match, so this takes the text between two matches. "a1b2"
    // split at digits gives "a", "b" and, from the line after the loop, "".
    r.emplace_back(s.substr(last, m.begin - last));
    last = m.end;
  }
  r.emplace_back(s.substr(last));
  return r;
}

// The named captures of one match: name to text, null for a group that took no part.
object capture_object(const jq::GroupMatch& m, const std::vector<std::string>& names,
                      std::string_view s) {
  object o;
  for (std::size_t k = 0; k < m.groups.size() && k < names.size(); ++k) {
    // Groups without a name have no key to be stored under, so they are left out.
    if (names[k].empty()) continue;
    const auto& g = m.groups[k];
    o[names[k]] = g ? value(s.substr(g->begin, g->end - g->begin)) : value(nullptr);
  }
  return o;
}

// `s` with its matches of `rx` replaced by what `replacement(captures)` gives for each.
template <class Replacement>
std::string replace_matches(const jq::Regex& rx, std::string_view s, bool all,
                            Replacement&& replacement) {
  const auto names = jq::group_names(rx);
  std::string r;
  std::size_t last = 0;
  for (const auto& m : jq::find_group_matches(rx, s, all)) {
    // Text between matches is copied unchanged. Each replacement is asked for exactly once, in the
    // order of the text.
    r += s.substr(last, m.whole.begin - last);
    r += replacement(capture_object(m, names, s));
    last = m.whole.end;
  }
  r += s.substr(last);
  return r;
}

// One match as jq describes it: offsets and lengths in code points, every capture group with its
// name (null when unnamed); a group that took no part has offset -1 and string null.
value match_object(const jq::GroupMatch& m, const std::vector<std::string>& names,
                   std::string_view s) {
  auto span_object = [&](const jq::MatchSpan& span) {
    object o;
    // Spans are counted in bytes, while jq counts code points, so the text before the match is
    // counted: in "éa" the "a" starts at byte 2 and gets offset 1.
    o["offset"] = static_cast<std::int64_t>(code_point_count(s.substr(0, span.begin)));
    const std::string_view text = s.substr(span.begin, span.end - span.begin);
    o["length"] = static_cast<std::int64_t>(code_point_count(text));
    o["string"] = s.substr(span.begin, span.end - span.begin);
    return o;
  };
  object whole = span_object(m.whole);
  array captures;
  for (std::size_t k = 0; k < m.groups.size(); ++k) {
    object c;
    if (m.groups[k]) {
      c = span_object(*m.groups[k]);
    } else {
      c["offset"] = -1;
      c["length"] = 0;
      c["string"] = nullptr;
    }
    c["name"] = k < names.size() && !names[k].empty() ? value(names[k]) : value(nullptr);
    captures.push_back(std::move(c));
  }
  whole["captures"] = std::move(captures);
  return whole;
}

// A regex argument given as [pattern, flags] or as the pattern alone.
std::pair<value, value> regex_arguments(const value& re, const value& flags) {
  if (const auto* a = re.if_array()) {
    if (a->empty() || a->size() > 2) throw type_error(describe(re) + " is not a string or array");
    // Flags inside the array take precedence over those given as a separate argument.
    return {(*a)[0], a->size() > 1 ? (*a)[1] : flags};
  }
  return {re, flags};
}

// A character's position is the value of its five bits; the encoder indexes this text and the
// decoder searches it.
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string base32_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i < bytes.size(); i += 5) {
    // Five bytes are gathered into 40 bits and written as eight groups of five. Missing bytes of
    // the last block count as zero, and groups without any input bits become "=". The single byte
    // "f" gives "MY======".
    std::uint64_t chunk = 0;
    const std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    for (std::size_t k = 0; k < 5; ++k) {
      chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // 1..5 input bytes give 2, 4, 5, 7 or 8 significant characters.
    static constexpr std::size_t significant[] = {0, 2, 4, 5, 7, 8};
    for (std::size_t k = 0; k < 8; ++k) {
      out += k < significant[n] ? base32_alphabet[(chunk >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  std::uint64_t bits = 0;
  int count = 0;
  for (char c : text) {
    // The first "=" ends the data; whatever follows it is not looked at.
    if (c == '=') break;
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto at = base32_alphabet.find(upper);
    if (at == std::string_view::npos) return std::nullopt;
    // Bits are pushed in at the low end, and `count` says how many of them are still to be
    // written. Older bits leave at the top of the unsigned value without effect.
    bits = (bits << 5) | at;
    count += 5;
    // A character adds five bits, so a byte is complete after every one or two characters. Fewer
    // than eight bits left at the end are padding and are dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// A broken-down time [year, month (0-11), day, hours, minutes, seconds, weekday, day of year].
value broken_down(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
    throw type_error("gmtime() time out of range");
  }
  // Rounding down, not towards zero, keeps the fraction positive before 1970: -0.5 becomes second
  // -1 plus 0.5, which reads 59.5 seconds in the last minute of 1969.
  const double whole = std::floor(seconds);
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) throw type_error("gmtime() time out of range");
  const double sec = tm.tm_sec + (seconds - whole);
  // Whole seconds are stored as an integer, so they do not appear as a float in the result.
  value sec_value = sec == std::floor(sec) ? value(static_cast<std::int64_t>(sec)) : value(sec);
  return array{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour,
               tm.tm_min, sec_value, tm.tm_wday, tm.tm_yday};
}

// Seconds since the epoch of a broken-down time (fractions of the seconds dropped).
std::int64_t seconds_of(const value& v, std::string_view fn) {
  const auto* a = v.if_array();
  if (!a || a->size() < 6) throw type_error(fmt::format("{} requires array of 6 numbers", fn));
  // Only the first six elements are read. Weekday and day of the year may be missing or wrong,
  // since timegm works without them.
  for (std::size_t k = 0; k < 6; ++k) {
    if (!(*a)[k].is_number()) {
      throw type_error(fmt::format("{} requires parsed datetime inputs", fn));
    }
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(jq::as_double((*a)[0])) - 1900;
  tm.tm_mon = static_cast<int>(jq::as_double((*a)[1]));
  tm.tm_mday = static_cast<int>(jq::as_double((*a)[2]));
  tm.tm_hour = static_cast<int>(jq::as_double((*a)[3]));
  tm.tm_min = static_cast<int>(jq::as_double((*a)[4]));
  tm.tm_sec = static_cast<int>(std::floor(jq::as_double((*a)[5])));
  // timegm reads the fields as UTC and normalises values out of range, so month 12 counts as
  // January of the next year.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Names and arities of the built-in functions; a call of anything else does not compile.
const std::set<std::pair<std::string, std::size_t>>& builtin_signatures() {
  // Built at the first call and shared by all threads. It has to match Interpreter::call: a
  // builtin missing here does not compile, and one listed here without code there ends in the
  // Abort at the end of that method.
  static const std::set<std::pair<std::string, std::size_t>> names = [] {
    std::set<std::pair<std::string, std::size_t>> s;
    for (const char* n :
         {"empty", "not", "length", "utf8bytelength", "keys", "keys_unsorted", "values", "add",
          "any", "all", "flatten", "floor", "ceil", "round", "sqrt", "fabs", "abs", "tostring",
          "tonumber", "tojson", "fromjson", "ascii_downcase", "ascii_upcase", "type", "reverse",
          "sort", "unique", "min", "max", "to_entries", "from_entries", "paths", "leaf_paths",
          "first", "last", "nan", "infinite", "isnan", "isinfinite", "isnormal", "null", "true",
          "false", "recurse", "explode", "implode", "arrays", "objects", "iterables", "scalars",
          "strings", "numbers", "booleans", "nulls", "error", "input", "inputs", "now", "env",
          "debug", "stderr", "transpose", "trim", "ltrim", "rtrim", "tostream", "halt",
          "todate", "fromdate", "todateiso8601", "fromdateiso8601", "input_line_number",
          "builtins", "ascii", "gmtime", "mktime"}) {
      s.emplace(n, 0);
    }
    for (const char* n :
         {"map", "map_values", "select", "has", "in", "contains", "inside", "startswith",
          "endswith", "ltrimstr", "rtrimstr", "split", "join", "test", "range", "first", "last",
          "nth", "error", "getpath", "delpaths", "del", "with_entries", "paths", "path", "any",
          "all", "flatten", "recurse", "min_by", "max_by", "group_by", "unique_by", "sort_by",
          "walk", "repeat", "index", "rindex", "indices", "isempty", "splits",
          "add", "strftime", "match", "capture", "scan", "strptime"}) {
      s.emplace(n, 1);
    }
    for (const char* n : {"range", "limit", "nth", "setpath", "test", "sub", "gsub", "split",
                          "any", "all", "while", "until", "recurse"}) {
      s.emplace(n, 2);
    }
    for (const char* n : {"sub", "gsub", "range"}) s.emplace(n, 3);
    for (const char* n : {"match", "capture", "scan"}) s.emplace(n, 2);
    return s;
  }();
  return names;
}

std::optional<std::string> check(const Node& n, std::vector<std::pair<std::string, std::size_t>>& fns,
                                 std::vector<std::string>& vars);

// The variables of a pattern become bound; its key expressions are checked like filters (they
// already see the variables bound before them).
std::optional<std::string> check_pattern(const Node& p,
                                         std::vector<std::pair<std::string, std::size_t>>& fns,
                                         std::vector<std::string>& vars) {
  if (p.kind == NodeKind::Variable) {
    // Nothing is taken off the list here. The Bind case in check() remembers the size before the
    // patterns and cuts the list back after the body.
    vars.push_back(p.name);
    return std::nullopt;
  }
  for (std::size_t k = 0; k < p.kids.size(); ++k) {
    const bool is_key = p.kind == NodeKind::ObjectPattern && k % 2 == 0;
    auto e = is_key ? check(*p.kids[k], fns, vars) : check_pattern(*p.kids[k], fns, vars);
    if (e) return e;
  }
  return std::nullopt;
}

// Compile check: every call names a definition in scope, a parameter, or a builtin; every variable
// is bound.
std::optional<std::string> check(const Node& n, std::vector<std::pair<std::string, std::size_t>>& fns,
                                 std::vector<std::string>& vars) {
  // `fns` and `vars` are used as stacks: a form adds the names it binds, checks the parts that see
  // them, and removes them again. The result is the text of the first problem found, or nothing
  // when there is none.
  switch (n.kind) {
    case NodeKind::Variable:
      // `$ENV` needs no binding, as the evaluator answers it by itself.
      if (n.name != "ENV" && std::find(vars.begin(), vars.end(), n.name) == vars.end()) {
        return "$" + n.name + " is not defined";
      }
      return std::nullopt;
    case NodeKind::Call: {
      const std::pair<std::string, std::size_t> sig{n.name, n.kids.size()};
      // Name and argument count are compared as a pair, so calling a builtin with the wrong number
      // of arguments is reported here, before anything runs.
      if (std::find(fns.begin(), fns.end(), sig) == fns.end() &&
          !builtin_signatures().contains(sig)) {
        return fmt::format("{}/{} is not defined", n.name, n.kids.size());
      }
      break;
    }
    case NodeKind::Label: {
      // Uses the same prefix as the evaluator, so `$x` does not pass for a label named x, nor the
      // other way round.
      vars.push_back("*label*" + n.name);
      auto e = check(*n.kids[0], fns, vars);
      vars.pop_back();
      return e;
    }
    case NodeKind::Break:
      if (std::find(vars.begin(), vars.end(), "*label*" + n.name) == vars.end()) {
        return "$*label-" + n.name + " is not defined";
      }
      return std::nullopt;
    case NodeKind::Bind:
      if (n.kids.size() > 2) {
        // The source is checked before any pattern adds its names, since it is evaluated in the
        // outer scope.
        if (auto e = check(*n.kids[0], fns, vars)) return e;
        const auto mark = vars.size();
        // Every alternative's variables are visible in the body.
        for (std::size_t p = 2; p < n.kids.size(); ++p) {
          if (auto e = check_pattern(*n.kids[p], fns, vars)) {
            vars.resize(mark);
            return e;
          }
        }
        auto e = check(*n.kids[1], fns, vars);
        vars.resize(mark);
        return e;
      }
      [[fallthrough]];
    case NodeKind::Reduce:
    case NodeKind::Foreach: {
      // The source sees the outer scope, the rest sees the variable.
      if (auto e = check(*n.kids[0], fns, vars)) return e;
      if (n.kind != NodeKind::Bind) {
        // The initial value is evaluated before the loop variable is bound, so it is checked while
        // the variable is not yet on the list.
        if (auto e = check(*n.kids[1], fns, vars)) return e;
      }
      vars.push_back(n.name);
      // Child 0 is done for all three forms, and child 1 also for the two loops. For a binding,
      // child 1 is the body and has to see the variable.
      for (std::size_t k = n.kind == NodeKind::Bind ? 1 : 2; k < n.kids.size(); ++k) {
        if (auto e = check(*n.kids[k], fns, vars)) {
          vars.pop_back();
          return e;
        }
      }
      vars.pop_back();
      return std::nullopt;
    }
    case NodeKind::Definition: {
      // The function's own name goes on first, so that its body may call it recursively.
      fns.emplace_back(n.name, n.params.size());
      // Taken after the function itself was added. Cutting back to this mark removes the
      // parameters and keeps the function for the rest of the program; one less removes the
      // function too.
      const auto fn_mark = fns.size();
      const auto var_mark = vars.size();
      for (const auto& p : n.params) {
        if (p.starts_with('$')) {
          // A `$x` parameter counts both as a variable and as a function without arguments, which
          // mirrors what bind_params binds at run time.
          vars.push_back(p.substr(1));
          fns.emplace_back(p.substr(1), 0);
        } else {
          fns.emplace_back(p, 0);
        }
      }
      auto e = check(*n.kids[0], fns, vars);
      fns.resize(fn_mark);
      vars.resize(var_mark);
      if (e) return e;
      auto rest = check(*n.kids[1], fns, vars);
      fns.resize(fn_mark - 1);
      return rest;
    }
    default: break;
  }
  for (const auto& k : n.kids) {
    if (auto e = check(*k, fns, vars)) return e;
  }
  return std::nullopt;
}

bool Interpreter::assign(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  const Node& lhs = *n.kids[0];
  const Node& rhs = *n.kids[1];
  // Gathers all places from the original input before anything is changed, so the updates cannot
  // influence which places are found.
  auto all_paths = [&]() {
    std::vector<array> found;
    paths(lhs, in, array(), in, env, [&](array p, value) {
      found.push_back(std::move(p));
      return true;
    });
    return found;
  };
  if (n.name == "|=") {
    value result = in;
    std::vector<array> to_delete;
    for (const auto& p : all_paths()) {
      // The old value is read from `result` and not from the input, so when places overlap, a
      // later update sees the earlier ones. Just the first output of the right side counts.
      auto next = first_of(rhs, get_path(result, p), env);
      if (next) {
        result = set_path(result, p, 0, *next);
      } else {
        // An update without output deletes its place. That waits until the loop is over, because
        // removing an element now would shift the places still to come: [1,2,3] with `(.[] |
        // select(. == 2)) |= empty` gives [1,3].
        to_delete.push_back(p);
      }
    }
    if (!to_delete.empty()) result = delete_paths(std::move(result), std::move(to_delete));
    return out(std::move(result));
  }
  // For the other operators the right side is evaluated on the whole input, not on the place. Each
  // of its outputs gives a complete result: `.a = (1,2)` gives two.
  return eval(rhs, in, env, [&](value v) {
    value result = in;
    for (const auto& p : all_paths()) {
      if (n.name == "=") {
        result = set_path(result, p, 0, v);
      } else if (n.name == "//=") {
        value cur = get_path(result, p);
        // A place that already holds something other than null or false keeps its value.
        result = set_path(result, p, 0, jq::truthy(cur) ? cur : v);
      } else {
        // Cuts off the final "=", so "+=" applies "+" to the old value and the right side.
        const std::string op = n.name.substr(0, n.name.size() - 1);
        result = set_path(result, p, 0, binary(op, get_path(result, p), v));
      }
    }
    return out(std::move(result));
  });
}

bool Interpreter::call(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  const std::string& name = n.name;
  const std::size_t arity = n.kids.size();
  // Names defined in the filter come before the builtins, so a filter may redefine one.
  if (const Env* fn = find_function(env, name, arity)) return call_user(*fn, n, in, env, out);
  // A parameter runs its argument on the current input, but in the scope of the code that passed
  // it.
  if (const Env* c = find_closure(env, name, arity)) return eval(*c->arg, in, c->arg_env, out);
  auto arg = [&](std::size_t k) -> const Node& { return *n.kids[k]; };
  // Calls the body once per value of the argument (cartesian for several).
  auto each = [&](std::size_t k, const Emit& body) {
    return eval(arg(k), in, env, body);
  };

  if (arity == 0) {
    // True without calling `out` means "no output, carry on". False would stop the whole
    // evaluation.
    if (name == "empty") return true;
    if (name == "null") return out(nullptr);
    if (name == "true") return out(true);
    if (name == "false") return out(false);
    if (name == "not") return out(!jq::truthy(in));
    if (name == "nan") return out(jq::divide_numbers(value(0), value(0)));
    if (name == "infinite") return out(jq::divide_numbers(value(1), value(0)));
    if (name == "length") {
      if (in.is_null()) return out(0);
      if (in.is_bool()) throw type_error(describe(in) + " has no length");
      if (in.is_number()) {
        if (in.is_int64()) {
          // The length of a number is its absolute value. The subtraction goes through the number
          // helper, as negating the smallest int64 directly would overflow.
          return out(in.get_int64() < 0 ? jq::subtract_numbers(value(0), in) : in);
        }
        if (in.is_uint64()) return out(in);
        return out(std::fabs(in.get_double()));
      }
      // Counts code points, while `utf8bytelength` below counts bytes: "é" has length 1 and byte
      // length 2.
      if (in.is_string()) return out(static_cast<std::int64_t>(code_point_count(in.get_string())));
      if (in.is_array()) return out(static_cast<std::int64_t>(in.get_array().size()));
      return out(static_cast<std::int64_t>(in.get_object().size()));
    }
    if (name == "utf8bytelength") {
      return out(static_cast<std::int64_t>(need_string(in, "utf8bytelength").size()));
    }
    if (name == "keys" || name == "keys_unsorted") return out(keys_of(in, name == "keys"));
    if (name == "values") return in.is_null() ? true : out(in);
    if (name == "add") {
      // Null is neutral in plus(), so the first element sets the type of the sum and an empty
      // input gives null. Objects add up their values.
      value acc = nullptr;
      iterate(in, [&](value v) {
        acc = plus(acc, v);
        return true;
      });
      return out(std::move(acc));
    }
    if (name == "any" || name == "all") {
      const bool is_any = name == "any";
      // Starts with the answer for an empty input: false for `any`, true for `all`. The first
      // element that decides the question ends the loop.
      bool result = !is_any;
      iterate(in, [&](value v) {
        if (jq::truthy(v) == is_any) {
          result = is_any;
          return false;
        }
        return true;
      });
      return out(result);
    }
    // The depth is so large that every level is opened.
    if (name == "flatten") return out(flatten(need_array(in, "flatten"), 1e9));
    if (name == "floor" || name == "ceil" || name == "round" || name == "sqrt" || name == "fabs" ||
        name == "abs") {
      if (!in.is_number()) throw type_error(describe(in) + " number required");
      // Integers are whole already and are returned unchanged. Going through double would lose
      // digits above 2^53.
      if ((in.is_int64() || in.is_uint64()) && name != "sqrt") {
        if (name == "abs" || name == "fabs") {
          return out(in.is_int64() && in.get_int64() < 0 ? jq::subtract_numbers(value(0), in) : in);
        }
        return out(in);
      }
      const double d = jq::as_double(in);
      double r = name == "floor" ? std::floor(d) : name == "ceil" ? std::ceil(d)
               : name == "round" ? std::round(d) : name == "sqrt" ? std::sqrt(d) : std::fabs(d);
      // Rounding gives whole numbers: keep them as integers when they fit.
      if ((name == "floor" || name == "ceil" || name == "round") && std::fabs(r) < 9.2e18) {
        return out(static_cast<std::int64_t>(r));
      }
      return out(r);
    }
    // A string is passed on as it is, whereas `tojson` would put it in quotes.
    if (name == "tostring") return out(in.is_string() ? in : value(jq_text(in)));
    if (name == "tonumber") return out(to_number(in));
    if (name == "tojson") return out(value(jq_text(in)));
    if (name == "fromjson") {
      auto parsed = json::read_json(need_string(in, "fromjson"));
      if (!parsed) {
        throw type_error(fmt::format("{} (while parsing '{}')", parsed.error().message,
                                     std::string_view(in.get_string())));
      }
      return out(std::move(*parsed));
    }
    if (name == "ascii_downcase" || name == "ascii_upcase") {
      std::string s = need_string(in, name);
      for (auto& c : s) {
        c = static_cast<char>(name == "ascii_downcase" ? std::tolower(static_cast<unsigned char>(c))
                                                       : std::toupper(static_cast<unsigned char>(c)));
      }
      return out(value(s));
    }
    if (name == "trim" || name == "ltrim" || name == "rtrim") {
      std::string s = need_string(in, name);
      std::size_t b = 0;
      std::size_t e = s.size();
      // The loop from the left is skipped for `rtrim` and the one from the right for `ltrim`. The
      // second stops at `b`, so a text of nothing but spaces gives an empty string.
      if (name != "rtrim") while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
      if (name != "ltrim") while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
      return out(value(s.substr(b, e - b)));
    }
    if (name == "type") return out(value(jq::type_name(in)));
    if (name == "reverse") {
      if (in.is_null()) return out(array());
      if (in.is_string()) {
        std::string s(in.get_string());
        // The text is cut into code points first. Reversing the bytes would tear multi-byte
        // characters apart.
        std::vector<std::string> cps;
        for (std::size_t pos = 0; pos < s.size();) {
          auto cp = text::decode_utf8_at(s, pos);
          const std::size_t len = cp ? cp->length : 1;
          cps.push_back(s.substr(pos, len));
          pos += len;
        }
        std::string r;
        for (auto it = cps.rbegin(); it != cps.rend(); ++it) r += *it;
        return out(value(r));
      }
      const auto& a = need_array(in, "reverse");
      return out(array(a.rbegin(), a.rend()));
    }
    if (name == "sort") {
      auto items = sorted_copy(need_array(in, "sort"));
      return out(array(items.begin(), items.end()));
    }
    if (name == "unique") {
      auto items = sorted_copy(need_array(in, "unique"));
      array r;
      for (auto& v : items) {
        // After sorting, equal values are neighbours, so comparing with the last one kept is
        // enough. The result comes out sorted.
        if (r.empty() || jq::compare(r.back(), v) != 0) r.push_back(v);
      }
      return out(std::move(r));
    }
    if (name == "min" || name == "max") {
      const auto& a = need_array(in, name);
      if (a.empty()) return out(nullptr);
      const value* best = &a[0];
      for (const auto& v : a) {
        const int c = jq::compare(v, *best);
        // Among equal values `min` keeps the first and `max` the last.
        if (name == "min" ? c < 0 : c >= 0) best = &v;
      }
      return out(*best);
    }
    if (name == "to_entries") {
      array r;
      const value keys = keys_of(in, false);
      for (const auto& k : keys.get_array()) {
        r.emplace_back(object{{"key", k}, {"value", index_value(in, k)}});
      }
      return out(std::move(r));
    }
    if (name == "from_entries") {
      object r;
      iterate(in, [&](value e) {
        value key = nullptr;
        value v = nullptr;
        if (const auto* o = e.if_object()) {
          for (const char* k : {"key", "k", "name", "Name", "Key", "K"}) {
            auto it = o->find(k);
            // The first spelling with a truthy value wins, so an entry with a null "key" can still
            // be named by its "name".
            if (it != o->end() && jq::truthy(it->value())) {
              key = it->value();
              break;
            }
          }
          for (const char* k : {"value", "v", "Value", "V"}) {
            auto it = o->find(k);
            // For the value mere presence is enough, so an explicit null or false is kept.
            if (it != o->end()) {
              v = it->value();
              break;
            }
          }
        }
        // Object keys are strings, so numbers are converted: {"key":1,"value":2} becomes {"1":2}.
        if (key.is_number()) key = value(jq::number_text(key));
        if (key.is_bool()) key = value(key.get_bool() ? "true" : "false");
        if (!key.is_string()) throw type_error("Cannot use " + describe(key) + " as object key");
        r[key.get_string()] = std::move(v);
        return true;
      });
      return out(std::move(r));
    }
    if (name == "paths" || name == "leaf_paths") {
      const bool leaves = name == "leaf_paths";
      return recurse_paths(array(), in, [&](array p, value v) {
        // The empty path is the input itself, which is left out.
        if (p.empty()) return true;
        if (leaves && (v.is_array() || v.is_object())) return true;
        return out(std::move(p));
      });
    }
    if (name == "first" || name == "last") {
      // Indexing covers the edge cases: an empty array and null both give null.
      return out(index_value(in, value(name == "first" ? 0 : -1)));
    }
    if (name == "isnan") return out(in.is_double() && std::isnan(in.get_double()));
    if (name == "isinfinite") {
      if (!in.is_number()) throw type_error(describe(in) + " number required");
      return out(in.is_double() && std::isinf(in.get_double()));
    }
    if (name == "isnormal") {
      if (!in.is_number()) throw type_error(describe(in) + " number required");
      return out(std::isnormal(jq::as_double(in)));
    }
    if (name == "recurse") return recurse_all(in, out);
    if (name == "explode") {
      std::string s = need_string(in, "explode");
      array r;
      for (std::size_t pos = 0; pos < s.size();) {
        auto cp = text::decode_utf8_at(s, pos);
        // A byte that does not decode becomes the replacement character U+FFFD.
        r.emplace_back(static_cast<std::int64_t>(cp ? cp->value : 0xFFFD));
        pos += cp ? cp->length : 1;
      }
      return out(std::move(r));
    }
    if (name == "implode") {
      std::string s;
      for (const auto& v : need_array(in, "implode")) {
        if (!v.is_number()) throw type_error("Unicode codepoint must be numeric");
        auto cp = static_cast<std::uint32_t>(jq::as_double(v));
        // Surrogates and numbers above the Unicode range cannot be written as UTF-8 and are
        // replaced too.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
        if (cp < 0x80) {
          s += static_cast<char>(cp);
        } else if (cp < 0x800) {
          // Two-byte form: the upper bits go behind the 0xC0 mark and the lower six behind 0x80.
          // Code point 0xE9 gives 0xC3 and 0xA9. The branches below do the same with three and
          // four bytes.
          s += static_cast<char>(0xC0 | (cp >> 6));
          s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          s += static_cast<char>(0xE0 | (cp >> 12));
          s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          s += static_cast<char>(0xF0 | (cp >> 18));
          s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
      return out(value(s));
    }
    // A value of another type returns true without output, so these filters drop it and let the
    // generator go on.
    if (name == "arrays") return !in.is_array() || out(in);
    if (name == "objects") return !in.is_object() || out(in);
    if (name == "iterables") return !(in.is_array() || in.is_object()) || out(in);
    if (name == "scalars") return (in.is_array() || in.is_object()) || out(in);
    if (name == "strings") return !in.is_string() || out(in);
    if (name == "numbers") return !in.is_number() || out(in);
    if (name == "booleans") return !in.is_bool() || out(in);
    if (name == "nulls") return !in.is_null() || out(in);
    // The input itself becomes the value of the error, whatever its type.
    if (name == "error") throw JqError{in};
    // A run has one input, which the filter already holds, so there is nothing more to read;
    // `inputs` accordingly yields nothing.
    if (name == "input") throw type_error("No more inputs");
    if (name == "inputs") return true;
    if (name == "now") {
      // Seconds with a fraction, taken from jq_now so that an installed clock applies.
      return out(std::chrono::duration<double>(jq_now().time_since_epoch()).count());
    }
    if (name == "env") return out(object());
    if (name == "debug" || name == "stderr") return out(in);
    if (name == "input_line_number") return out(0);
    if (name == "halt") return true;
    if (name == "transpose") {
      const auto& a = need_array(in, "transpose");
      std::size_t width = 0;
      // Finds the longest row and also checks that each row is an array, which the plain get_array
      // calls below rely on.
      for (const auto& row : a) width = std::max(width, need_array(row, "transpose").size());
      array r;
      for (std::size_t c = 0; c < width; ++c) {
        array col;
        for (const auto& row : a) {
          const auto& ra = row.get_array();
          // Short rows are filled with null: [[1,2],[3]] becomes [[1,3],[2,null]].
          col.push_back(c < ra.size() ? ra[c] : value(nullptr));
        }
        r.emplace_back(std::move(col));
      }
      return out(std::move(r));
    }
    if (name == "tostream") {
      return recurse_paths(array(), in, [&](array p, value v) {
        const bool container = v.is_array() || v.is_object();
        const bool empty = container && (v.is_array() ? v.get_array().empty() : v.get_object().empty());
        if (!container || empty) return out(array{value(p), v});
        return true;
      });
    }
    if (name == "builtins") {
      array r;
      for (const auto& [n2, a2] : builtin_signatures()) r.emplace_back(fmt::format("{}/{}", n2, a2));
      return out(std::move(r));
    }
    if (name == "todate" || name == "todateiso8601") return out(value(format_time(in, "%Y-%m-%dT%H:%M:%SZ")));
    if (name == "ascii") {
      if (!in.is_number()) throw type_error("Implode input must be an array of codepoints");
      const double cp = jq::as_double(in);
      if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
        throw type_error("Invalid codepoint literal");
      }
      std::string r;
      text::append_utf8(r, static_cast<std::uint32_t>(cp));
      return out(value(r));
    }
    if (name == "gmtime") {
      if (!in.is_number()) throw type_error("gmtime() requires a number");
      return out(broken_down(jq::as_double(in)));
    }
    if (name == "mktime") {
      if (!in.is_array()) throw type_error("mktime requires array of 6 numbers");
      return out(seconds_of(in, "mktime"));
    }
    if (name == "fromdate" || name == "fromdateiso8601") {
      const std::string s = need_string(in, name);
      std::tm tm{};
      const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
      // The whole text must be used up; trailing characters after a valid date are an error.
      if (!end || *end != '\0') {
        throw type_error(fmt::format("date \"{}\" does not match format \"%Y-%m-%dT%H:%M:%SZ\"", s));
      }
      return out(static_cast<std::int64_t>(timegm(&tm)));
    }
  }

  if (arity == 1) {
    if (name == "map") {
      array r;
      iterate(in, [&](value v) {
        // Takes all outputs for each element, so `map(., .)` doubles the list and `map(empty)`
        // empties it. An object as input gives an array of results.
        eval(arg(0), v, env, [&](value x) {
          r.push_back(std::move(x));
          return true;
        });
        return true;
      });
      return out(std::move(r));
    }
    if (name == "map_values") {
      if (in.is_array()) {
        array r;
        for (const auto& v : in.get_array()) {
          // Unlike `map`, this takes the first output only and keeps the container's type. An
          // element or key whose filter yields nothing is dropped.
          if (auto x = first_of(arg(0), v, env)) r.push_back(std::move(*x));
        }
        return out(std::move(r));
      }
      if (!in.is_object()) throw type_error(fmt::format("Cannot iterate over {}", describe(in)));
      object r;
      for (const auto& m : in.get_object()) {
        if (auto x = first_of(arg(0), m.value(), env)) r[m.key()] = std::move(*x);
      }
      return out(std::move(r));
    }
    if (name == "select") {
      return eval(arg(0), in, env, [&](value c) { return !jq::truthy(c) || out(in); });
    }
    if (name == "has" || name == "in") {
      return each(0, [&](value k) {
        // `in` is `has` with the roles exchanged: the input is the key and the argument the
        // container.
        const value& container = name == "has" ? in : k;
        const value& key = name == "has" ? k : in;
        if (container.is_object() && key.is_string()) {
          return out(container.get_object().contains(key.get_string()));
        }
        if (container.is_array() && key.is_number()) {
          const double i = jq::as_double(key);
          // Negative indices are reported as absent, although indexing with them would work.
          return out(i >= 0 && i < static_cast<double>(container.get_array().size()));
        }
        throw type_error(fmt::format("Cannot check whether {} has a {} key",
                                     jq::type_name(container), jq::type_name(key)));
      });
    }
    if (name == "contains") return each(0, [&](value b) { return out(contains(in, b)); });
    // The operands of `contains`, exchanged.
    if (name == "inside") return each(0, [&](value b) { return out(contains(b, in)); });
    if (name == "startswith" || name == "endswith") {
      return each(0, [&](value b) {
        if (!in.is_string() || !b.is_string()) {
          throw type_error(name + "() requires string inputs");
        }
        std::string_view s = in.get_string();
        std::string_view x = b.get_string();
        return out(name == "startswith" ? s.starts_with(x) : s.ends_with(x));
      });
    }
    if (name == "ltrimstr" || name == "rtrimstr") {
      return each(0, [&](value b) {
        // Values that are not strings pass through unchanged instead of raising an error.
        if (!in.is_string() || !b.is_string()) return out(in);
        std::string_view s = in.get_string();
        std::string_view x = b.get_string();
        if (name == "ltrimstr" && s.starts_with(x)) return out(value(s.substr(x.size())));
        if (name == "rtrimstr" && s.ends_with(x)) return out(value(s.substr(0, s.size() - x.size())));
        return out(in);
      });
    }
    if (name == "split") {
      return each(0, [&](value sep) {
        if (!in.is_string() || !sep.is_string()) throw type_error("split input and separator must be strings");
        return out(split(in.get_string(), sep.get_string()));
      });
    }
    if (name == "join") {
      return each(0, [&](value sep) {
        std::string r;
        bool first = true;
        for (const auto& v : need_array(in, "iterate over")) {
          if (!first) {
            // The separator is checked when it is first needed, so with fewer than two elements
            // its type does not matter.
            if (!sep.is_string()) throw type_error(describe(sep) + " cannot be added to a string");
            r += std::string_view(sep.get_string());
          }
          first = false;
          // Null adds no text, but its separator has already been written: [1,null,"a"] joined
          // with "-" gives "1--a".
          if (v.is_null()) continue;
          if (v.is_string()) r += std::string_view(v.get_string());
          else if (v.is_number()) r += jq::number_text(v);
          else if (v.is_bool()) r += v.get_bool() ? "true" : "false";
          else throw type_error(fmt::format("Cannot join with {}", jq::type_name(v)));
        }
        return out(value(r));
      });
    }
    if (name == "test") {
      return each(0, [&](value re) {
        auto rx = make_regex(re, nullptr);
        return out(!jq::find_matches(rx, need_string(in, "test"), false).empty());
      });
    }
    if (name == "range") {
      return each(0, [&](value upto) {
        if (!upto.is_number()) throw type_error("Range bounds must be numeric");
        // Counts with jq numbers, so the bound may be a fraction: `range(2.5)` gives 0, 1, 2.
        for (value i = value(0); jq::compare(i, upto) < 0; i = jq::add_numbers(i, value(1))) {
          step();
          if (!out(i)) return false;
        }
        return true;
      });
    }
    if (name == "first") return eval(arg(0), in, env, [&](value v) {
      out(std::move(v));
      return false;
    }) || true;
    if (name == "last") {
      std::optional<value> last;
      eval(arg(0), in, env, [&](value v) {
        last = std::move(v);
        return true;
      });
      // The filter runs to its end, because only then is the last output known. Without any output
      // there is none here either.
      return !last || out(std::move(*last));
    }
    if (name == "nth") {
      return each(0, [&](value i) { return out(index_value(in, i)); });
    }
    if (name == "isempty") return out(!first_of(arg(0), in, env).has_value());
    if (name == "error") return each(0, [&](value v) -> bool { throw JqError{std::move(v)}; });
    if (name == "getpath") {
      return each(0, [&](value p) {
        if (!p.is_array()) throw type_error("Path must be specified as an array");
        value got;
        try {
          got = get_path(in, p.get_array());
        } catch (JqError&) {
          // A path that meets the wrong type gives null, as a path that leads nowhere does.
          got = nullptr;
        }
        return out(std::move(got));
      });
    }
    if (name == "delpaths") {
      return each(0, [&](value ps) {
        std::vector<array> list;
        for (const auto& p : need_array(ps, "delete paths of")) {
          if (!p.is_array()) throw type_error("Path must be specified as an array");
          list.push_back(p.get_array());
        }
        return out(delete_paths(in, std::move(list)));
      });
    }
    if (name == "del") {
      std::vector<array> list;
      // All places are found in the unchanged input first and deleted together, in the order that
      // delete_paths chooses.
      paths(arg(0), in, array(), in, env, [&](array p, value) {
        list.push_back(std::move(p));
        return true;
      });
      return out(delete_paths(in, std::move(list)));
    }
    if (name == "path") {
      return paths(arg(0), in, array(), in, env, [&](array p, value) { return out(std::move(p)); });
    }
    if (name == "paths") {
      return recurse_paths(array(), in, [&](array p, value v) {
        if (p.empty()) return true;
        bool keep = false;
        eval(arg(0), v, env, [&](value c) {
          // The path is kept as soon as one output of the condition is truthy; returning false
          // then ends the condition early.
          keep = jq::truthy(c);
          return !keep;
        });
        return !keep || out(std::move(p));
      });
    }
    if (name == "with_entries") {
      if (!in.is_object()) throw type_error(describe(in) + " has no keys");
      array entries;
      for (const auto& m : in.get_object()) entries.emplace_back(object{{"key", m.key()}, {"value", m.value()}});
      array mapped;
      for (const auto& e : entries) {
        // The filter sees {"key", "value"} objects and may yield none or several for each entry.
        // The results are put together again by `from_entries`, with its rules for keys.
        eval(arg(0), e, env, [&](value x) {
          mapped.push_back(std::move(x));
          return true;
        });
      }
      Node from;
      from.kind = NodeKind::Call;
      from.name = "from_entries";
      return call(from, value(std::move(mapped)), env, out);
    }
    if (name == "any" || name == "all") {
      const bool is_any = name == "any";
      bool result = !is_any;
      iterate(in, [&](value v) {
        eval(arg(0), v, env, [&](value c) {
          if (jq::truthy(c) == is_any) result = is_any;
          // Stops the condition, and two lines below the iteration, once the answer is settled.
          return result != is_any;
        });
        return result != is_any;
      });
      return out(result);
    }
    if (name == "add") {
      value acc = nullptr;
      eval(arg(0), in, env, [&](value v) {
        acc = plus(acc, v);
        return true;
      });
      return out(std::move(acc));
    }
    if (name == "flatten") {
      return each(0, [&](value d) {
        if (!d.is_number() || jq::as_double(d) < 0) throw type_error("flatten depth must not be negative");
        return out(flatten(need_array(in, "flatten"), jq::as_double(d)));
      });
    }
    if (name == "recurse") {
      // Emits a value before going down into what the filter makes of it. The recursion runs
      // through eval, so a filter without an end is stopped by the depth or step limit.
      std::function<bool(const value&)> go = [&](const value& v) -> bool {
        step();
        if (!out(v)) return false;
        return eval(arg(0), v, env, [&](value next) { return go(next); });
      };
      return go(in);
    }
    if (name == "repeat") {
      // Ends when the filter yields nothing, when the receiver stops, or when a limit of the run
      // is reached.
      std::function<bool(const value&)> go = [&](const value& v) -> bool {
        step();
        if (!out(v)) return false;
        return eval(arg(0), v, env, [&](value next) { return go(next); });
      };
      return go(in);
    }
    if (name == "walk") {
      // Works from the inside out: the children are rebuilt first, then the filter is applied to
      // the rebuilt container, and its outputs go to `k`. With `if type == "number" then . + 1
      // else . end`, [1,[2]] becomes [2,[3]].
      std::function<bool(const value&, const Emit&)> go = [&](const value& v, const Emit& k) -> bool {
        step();
        value rebuilt = v;
        if (const auto* a = v.if_array()) {
          array r;
          for (const auto& e : *a) {
            go(e, [&](value x) {
              // In an array each output of a child becomes an element, so a child can vanish or
              // multiply.
              r.push_back(std::move(x));
              return true;
            });
          }
          rebuilt = std::move(r);
        } else if (const auto* o = v.if_object()) {
          object r;
          for (const auto& m : *o) {
            std::optional<value> last;
            go(m.value(), [&](value x) {
              // An object member has room for one value, so the last output counts; without any,
              // the key is dropped.
              last = std::move(x);
              return true;
            });
            if (last) r[m.key()] = std::move(*last);
          }
          rebuilt = std::move(r);
        }
        return eval(arg(0), rebuilt, env, k);
      };
      return go(in, out);
    }
    if (name == "min_by" || name == "max_by" || name == "group_by" || name == "unique_by" ||
        name == "sort_by") {
      const auto& a = need_array(in, name == "sort_by" ? "sort" : name);
      std::vector<std::pair<value, value>> keyed;
      for (const auto& v : a) {
        // The sort key is the array of all outputs of the filter, so `sort_by(.a, .b)` compares by
        // .a first and by .b among equals.
        array k;
        eval(arg(0), v, env, [&](value x) {
          k.push_back(std::move(x));
          return true;
        });
        keyed.emplace_back(value(std::move(k)), v);
      }
      if (name == "min_by" || name == "max_by") {
        if (keyed.empty()) return out(nullptr);
        std::size_t best = 0;
        for (std::size_t i = 1; i < keyed.size(); ++i) {
          const int c = jq::compare(keyed[i].first, keyed[best].first);
          // Equal keys: `min_by` keeps the first element, `max_by` the last.
          if (name == "min_by" ? c < 0 : c >= 0) best = i;
        }
        return out(keyed[best].second);
      }
      // The stable sort keeps elements with equal keys in input order, on which the groups and the
      // choice made by `unique_by` below depend.
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        return jq::compare(x.first, y.first) < 0;
      });
      array r;
      if (name == "sort_by") {
        for (auto& [k, v] : keyed) r.push_back(std::move(v));
      } else if (name == "unique_by") {
        const value* prev = nullptr;
        for (auto& [k, v] : keyed) {
          // The first element of each run of equal keys is kept, which is the earliest one in the
          // input.
          if (!prev || jq::compare(*prev, k) != 0) r.push_back(v);
          prev = &k;
        }
      } else {
        const value* prev = nullptr;
        for (auto& [k, v] : keyed) {
          // A new key opens a new group; the next line adds to the group opened last. The first
          // element always opens one, as `prev` is null then.
          if (!prev || jq::compare(*prev, k) != 0) r.emplace_back(array());
          r.back().get_array().push_back(v);
          prev = &k;
        }
      }
      return out(std::move(r));
    }
    if (name == "index" || name == "rindex" || name == "indices") {
      return each(0, [&](value x) {
        array found;
        if (in.is_null()) return out(nullptr);
        if (in.is_string() && x.is_string()) {
          std::string_view s = in.get_string();
          std::string_view t = x.get_string();
          if (!t.empty()) {
            // The search goes on one byte after the last hit, so overlapping hits count: "aa" in
            // "aaa" is found at 0 and 1. Positions are reported in code points.
            for (auto p = s.find(t); p != std::string_view::npos; p = s.find(t, p + 1)) {
              found.emplace_back(static_cast<std::int64_t>(code_point_count(s.substr(0, p))));
            }
          }
        } else if (in.is_array()) {
          const auto& a = in.get_array();
          // An array argument is searched as a sequence, any other value as a single element:
          // [1,2] in [1,2,1,2] is found at 0 and 2.
          array needle = x.is_array() ? x.get_array() : array{x};
          if (!needle.empty()) {
            for (std::size_t i = 0; i + needle.size() <= a.size(); ++i) {
              bool match = true;
              for (std::size_t k = 0; k < needle.size() && match; ++k) match = jq::compare(a[i + k], needle[k]) == 0;
              if (match) found.emplace_back(static_cast<std::int64_t>(i));
            }
          }
        } else {
          throw type_error(fmt::format("Cannot determine the index of {} in {}", describe(x), describe(in)));
        }
        if (name == "indices") return out(std::move(found));
        // `index` and `rindex` give null where `indices` gives an empty array.
        if (found.empty()) return out(nullptr);
        return out(name == "index" ? found.front() : found.back());
      });
    }
    if (name == "strftime") {
      return each(0, [&](value f) {
        if (!f.is_string()) throw type_error("strftime/1 requires a string format");
        return out(value(format_time(in, std::string(f.get_string()))));
      });
    }
    if (name == "match" || name == "capture" || name == "scan") {
      return each(0, [&](value re) { return regex_outputs(name, re, nullptr, in, out); });
    }
    if (name == "strptime") {
      return each(0, [&](value f) {
        if (!f.is_string()) throw type_error("strptime/1 requires a string format");
        const std::string s = need_string(in, "strptime/1");
        std::tm tm{};
        const char* end = strptime(s.c_str(), std::string(f.get_string()).c_str(), &tm);
        if (!end || *end != '\0') {
          throw type_error(fmt::format("date \"{}\" does not match format \"{}\"", s,
                                       std::string_view(f.get_string())));
        }
        // Going through timegm and back fills in weekday and day of the year, which the format may
        // not have set.
        return out(broken_down(static_cast<double>(timegm(&tm))));
      });
    }
    if (name == "splits") {
      return each(0, [&](value re) {
        auto rx = make_regex(re, nullptr);
        for (auto& piece : split_by_regex(rx, need_string(in, "splits"))) {
          if (!out(std::move(piece))) return false;
        }
        return true;
      });
    }
  }

  if (arity == 2) {
    if (name == "range") {
      return each(0, [&](value from) {
        return each(1, [&](value upto) {
          if (!from.is_number() || !upto.is_number()) throw type_error("Range bounds must be numeric");
          // The start bound is the outer loop. A start at or above the end gives no output.
          for (value i = from; jq::compare(i, upto) < 0; i = jq::add_numbers(i, value(1))) {
            step();
            if (!out(i)) return false;
          }
          return true;
        });
      });
    }
    if (name == "limit") {
      return each(0, [&](value count) {
        const double n2 = jq::as_double(count);
        // A negative count takes every output.
        if (n2 < 0) return eval(arg(1), in, env, out);
        // Zero returns before the filter is evaluated, so its errors do not occur.
        if (n2 == 0) return true;
        double taken = 0;
        bool go_on = true;
        eval(arg(1), in, env, [&](value v) {
          go_on = out(std::move(v));
          // Stops right after the last wanted output instead of waiting for one too many:
          // `limit(1; 1, error("x"))` gives 1 without an error. `go_on` separately records whether
          // the receiver wanted to stop, which must be passed on.
          return go_on && ++taken < n2;
        });
        return go_on;
      });
    }
    if (name == "nth") {
      return each(0, [&](value i) {
        const double at = jq::as_double(i);
        if (at < 0) throw type_error("Out of bounds negative array index");
        double k = 0;
        std::optional<value> got;
        eval(arg(1), in, env, [&](value v) {
          // Counts outputs from zero and stops at the wanted one. If the filter has fewer, there
          // is no output.
          if (k++ == at) {
            got = std::move(v);
            return false;
          }
          return true;
        });
        return !got || out(std::move(*got));
      });
    }
    if (name == "match" || name == "capture" || name == "scan") {
      return each(1, [&](value flags) {
        return each(0, [&](value re) { return regex_outputs(name, re, flags, in, out); });
      });
    }
    if (name == "setpath") {
      return each(1, [&](value v) {
        // The value is the outer loop and the path the inner one.
        return each(0, [&](value p) {
          if (!p.is_array()) throw type_error("Path must be specified as an array");
          return out(set_path(in, p.get_array(), 0, v));
        });
      });
    }
    if (name == "test" || name == "split") {
      return each(1, [&](value flags) {
        return each(0, [&](value re) {
          auto rx = make_regex(re, flags);
          std::string s = need_string(in, name);
          if (name == "test") return out(!jq::find_matches(rx, s, false).empty());
          // With flags the separator is a regular expression, whereas `split` with one argument
          // looks for literal text.
          return out(split_by_regex(rx, s));
        });
      });
    }
    if (name == "sub" || name == "gsub") {
      // The replacement is a jq string evaluated per match over the match's named captures.
      return each(0, [&](value re) {
        auto rx = make_regex(re, nullptr);
        std::string s = need_string(in, name);
        return out(value(replace_matches(rx, s, name == "gsub", [&](object captures) {
          // Takes the first output of the replacement. Its input is the object of named captures,
          // so `.name` refers to a group and not to the original text.
          auto repl = first_of(arg(1), value(std::move(captures)), env);
          if (!repl || !repl->is_string()) throw type_error("sub replacement must be a string");
          return std::string(repl->get_string());
        })));
      });
    }
    if (name == "any" || name == "all") {
      const bool is_any = name == "any";
      bool result = !is_any;
      eval(arg(0), in, env, [&](value v) {
        // The first argument generates the values and the second tests each of them.
        eval(arg(1), v, env, [&](value c) {
          if (jq::truthy(c) == is_any) result = is_any;
          return result != is_any;
        });
        return result != is_any;
      });
      return out(result);
    }
    if (name == "while" || name == "until") {
      std::function<bool(const value&)> go = [&](const value& v) -> bool {
        step();
        bool cond = false;
        eval(arg(0), v, env, [&](value c) {
          cond = jq::truthy(c);
          // Just the first output of the condition is used; a condition without output counts as
          // false.
          return false;
        });
        if (name == "while") {
          // From 1 with `. * 2`, `while(. < 10; ...)` gives 1, 2, 4, 8, and `until(. >= 10; ...)`
          // gives 16 alone.
          if (!cond) return true;
          if (!out(v)) return false;
          return eval(arg(1), v, env, [&](value next) { return go(next); });
        }
        if (cond) return out(v);
        return eval(arg(1), v, env, [&](value next) { return go(next); });
      };
      return go(in);
    }
    if (name == "recurse") {
      std::function<bool(const value&)> go = [&](const value& v) -> bool {
        step();
        if (!out(v)) return false;
        return eval(arg(0), v, env, [&](value next) {
          bool ok = false;
          eval(arg(1), next, env, [&](value c) {
            ok = jq::truthy(c);
            return false;
          });
          // The condition is tested on each new value. The very first input is emitted without a
          // test.
          return !ok || go(next);
        });
      };
      return go(in);
    }
  }
  if (arity == 3 && name == "range") {
    return each(0, [&](value from) {
      return each(1, [&](value upto) {
        return each(2, [&](value by) {
          if (!from.is_number() || !upto.is_number() || !by.is_number()) {
            throw type_error("Range bounds must be numeric");
          }
          // The sign of the step decides which comparison ends the loop. A step of zero would not
          // move, so it yields nothing. `range(5; 0; -2)` gives 5, 3, 1.
          const int direction = jq::compare(by, value(0));
          if (direction == 0) return true;
          for (value i = from; direction > 0 ? jq::compare(i, upto) < 0 : jq::compare(i, upto) > 0;
               i = jq::add_numbers(i, by)) {
            step();
            if (!out(i)) return false;
          }
          return true;
        });
      });
    });
  }
  if (arity == 3 && (name == "sub" || name == "gsub")) {
    return each(2, [&](value flags) {
      // Uses the first output of the pattern argument. If there is none, the null put in its place
      // makes make_regex raise a type error.
      auto rx = make_regex(first_of(arg(0), in, env).value_or(value(nullptr)), flags);
      std::string s = need_string(in, name);
      return out(value(replace_matches(rx, s, name == "gsub", [&](object captures) {
        auto repl = first_of(arg(1), value(std::move(captures)), env);
        if (!repl || !repl->is_string()) throw type_error("sub replacement must be a string");
        return std::string(repl->get_string());
      })));
    });
  }
  // check() refuses unknown names when the filter is compiled, so this is the backstop for a name
  // that passed there without having a branch above.
  throw Abort{fmt::format("{}/{} is not defined", name, arity)};
}

}  // namespace

namespace jq {

// A compiled filter: its tree, shared between runs.
struct CompiledFilter {
  // Keeps all nodes alive. Scopes hold raw pointers into this tree, so a run has to hold the
  // filter until it ends.
  NodePtr root;
};

}  // namespace jq

std::expected<std::shared_ptr<const jq::CompiledFilter>, std::string> compile_jq_filter(
    std::string_view filter) {
  struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<const jq::CompiledFilter>> entries;
  };
  static Cache cache;
  {
    // The lock covers the lookup and, further down, the insertion, but not the parsing between
    // them. Two threads may thus compile the same text at once; the later one replaces the entry,
    // and the earlier result lives on with its holder.
    std::lock_guard guard(cache.lock);
    auto it = cache.entries.find(std::string(filter));
    if (it != cache.entries.end()) return it->second;
  }
  auto parsed = jq::parse_filter_text(filter);
  if (!parsed) return std::unexpected("jq parse error: " + parsed.error());
  std::vector<std::pair<std::string, std::size_t>> fns;
  std::vector<std::string> vars;
  // Filters that fail to parse or to pass this check are not stored, so the same bad text is
  // worked through again each time.
  if (auto e = check(**parsed, fns, vars)) return std::unexpected("jq compile error: " + *e);
  auto compiled = std::make_shared<const jq::CompiledFilter>(jq::CompiledFilter{*parsed});
  std::lock_guard guard(cache.lock);
  // A text that is already present may still be replaced when the cache is full, since that does
  // not make it grow.
  if (cache.entries.size() < cache_capacity || cache.entries.contains(std::string(filter))) {
    cache.entries[std::string(filter)] = compiled;
  }
  return compiled;
}

namespace {

// Outputs as JSON: NaN and the infinities become null, to any depth.
value to_output(value v) {
  // JSON has no notation for these numbers. Inside the interpreter they remain ordinary values,
  // and just the finished outputs are converted.
  if (v.is_double() && !std::isfinite(v.get_double())) return nullptr;
  if (auto* a = v.if_array()) {
    for (auto& e : *a) e = to_output(std::move(e));
  } else if (auto* o = v.if_object()) {
    for (auto& m : *o) m.value() = to_output(std::move(m.value()));
  }
  return v;
}

std::string error_text(const value& payload) {
  // A string payload is used without quotes. Other values are shown as JSON with a note, since
  // `error` accepts any type.
  if (const auto* s = payload.if_string()) return std::string(*s);
  return json::to_text(payload) + " (not a string)";
}

}  // namespace

// Remembers the clock installed before, so scopes can be nested. They have to end in reverse order
// and on the thread that created them, because the pointer belongs to the thread.
ScopedJqClock::ScopedJqClock(
    const std::function<std::chrono::system_clock::time_point()>* clock)
    : previous_(installed_clock) {
  installed_clock = clock;
}

ScopedJqClock::~ScopedJqClock() { installed_clock = previous_; }

std::expected<boost::json::value, std::string> run_jq(std::string_view filter,
                                                      const boost::json::value& input) {
  auto compiled = compile_jq_filter(filter);
  if (!compiled) return std::unexpected(compiled.error());
  array outputs;
  try {
    // A new interpreter for every run, so that the step, depth and time limits start from zero.
    Interpreter interpreter;
    interpreter.run(*(*compiled)->root, input, [&](value v) {
      outputs.push_back(to_output(std::move(v)));
      return true;
    });
  } catch (const JqError& e) {
    // On an error the outputs gathered so far are dropped and just the message is returned.
    return std::unexpected("jq error: " + error_text(e.payload));
  } catch (const Passthrough& p) {
    return std::unexpected("jq error: " + error_text(p.error.payload));
  } catch (const Abort& a) {
    return std::unexpected("jq error: " + a.message);
  } catch (const BreakSignal&) {
    return std::unexpected("jq error: break outside its label");
  }
  // A single output is returned as it is; none or several come as an array. The caller cannot tell
  // the outputs 1 and 2 from the single output [1,2], and a filter without output gives [].
  if (outputs.size() == 1) return std::move(outputs[0]);
  return value(std::move(outputs));
}

std::expected<boost::json::value, std::string> run_jq_on_text(std::string_view filter,
                                                              std::string_view input) {
  auto parsed = json::read_json(input);
  // The prefix separates bad input text from errors of the filter, which begin with "jq".
  if (!parsed) return std::unexpected("Failed to parse jq input: " + parsed.error().text());
  return run_jq(filter, *parsed);
}

}  // namespace corvane::templates
