// The core of the evaluator: nodes, variables, patterns, errors and user functions.

#include "jq/interpreter.hpp"

#include "core/env_settings.hpp"
#include "core/unicode_text.hpp"

namespace corvane::jq {

// Evaluates a filter tree through callbacks: each output of a node is handed to the callback it
// was given, so a node with several outputs calls it several times. A callback returns false to
// stop, and that false travels back through the nested calls. A run first sets up its byte budget
// and makes its interpreter current for the thread, then eval dispatches on the node kind. Scopes
// are linked Env nodes searched from the innermost outward, and paths into the input are read by
// reference where possible. Errors, breaks and exhausted budgets leave as exceptions.
std::uint64_t configured_byte_budget() {
  static const std::uint64_t configured =
      env::env_usize("CORVANE__JQ_MAX_BYTES", default_byte_budget);
  return configured;
}

bool Interpreter::run(const Node& n, const value& in, const Emit& out) {
  stack_base_ = static_cast<const char*>(__builtin_frame_address(0));
  const std::uint64_t configured = configured_byte_budget();
  // Beside what it builds, a run may hold two working copies of its input (an update copies the
  // value it updates once): the input is bounded by whoever hands it over.
  const std::uint64_t input_bytes = value_bytes(in);
  // The division keeps the test itself from overflowing. With 100 bytes configured and an input of
  // 30 the limit is 160; a sum that would not fit in 64 bits becomes UINT64_MAX instead of
  // wrapping round to a small limit.
  const std::uint64_t limit =
      input_bytes > (UINT64_MAX - configured) / 2 ? UINT64_MAX : configured + 2 * input_bytes;
  storage_ = boost::json::make_shared_resource<ByteBudget>(limit, started_ + time_budget, &budget_);
  Interpreter* const outer = current_interpreter;
  current_interpreter = this;
  // The destructor puts the previous interpreter back even when eval leaves by an exception, so a
  // run started inside another one returns the thread to the outer run's budget.
  struct Restore {
    Interpreter* previous;
    ~Restore() { current_interpreter = previous; }
  } restore{outer};
  return eval(n, in, nullptr, out);
}

// Without a budget, as before the first run has created one, the charge is dropped.
void Interpreter::charge(std::uint64_t bytes) {
  if (budget_) budget_->reserve(bytes);
}

// Values built with this storage draw on the budget of the run active on this thread. With no
// active run they get the default storage.
boost::json::storage_ptr built_storage() {
  return current_interpreter ? current_interpreter->storage_ : boost::json::storage_ptr();
}

// One pointer per thread lets free functions such as charge_bytes and built_storage reach the
// running interpreter without taking it as a parameter.
thread_local Interpreter* current_interpreter = nullptr;

void charge_bytes(std::uint64_t bytes) {
  if (current_interpreter) current_interpreter->charge(bytes);
}

// An estimate that recurses through containers: ["ab"] counts element_bytes + 2. Numbers, booleans
// and null add nothing of their own, only the fixed charge for the slot that holds them.
std::uint64_t value_bytes(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return v.get_string().size();
    case boost::json::kind::array: {
      std::uint64_t n = 0;
      for (const auto& e : v.get_array()) n += element_bytes + value_bytes(e);
      return n;
    }
    case boost::json::kind::object: {
      std::uint64_t n = 0;
      for (const auto& m : v.get_object()) n += member_bytes + m.key().size() + value_bytes(m.value());
      return n;
    }
    default: return 0;
  }
}

void Interpreter::step() {
  if (++steps_ > step_budget) throw Abort{"filter exceeded its step budget"};
  // Steps that copy large values take long; the clock bounds those runs too.
  if ((steps_ & 0xFF) == 0 && std::chrono::steady_clock::now() - started_ > time_budget) {
    throw Abort{"filter exceeded its time budget"};
  }
}

// Works like eval but hands out references, so large values are not copied merely to be read. A
// reference is good only during the callback, since it may point into a temporary of the fallback
// at the end. Node kinds without a case of their own go through that fallback.
bool Interpreter::eval_borrowed(const Node& n, const value& in, const EnvPtr& env, const BorrowEmit& out) {
  switch (n.kind) {
    case NodeKind::Identity:
    case NodeKind::Field:
    case NodeKind::Index:
      if (const value* v = borrow_path(n, in)) {
        step();
        return out(*v);
      }
      break;
    case NodeKind::Iterate: {
      step();
      Depth depth(*this);
      // Yielding true for a skipped value means "no output, carry on"; false would stop the whole
      // evaluation.
      auto each = [&](const value& t) { return skips_iteration(n, t) || iterate_borrowed(t, out); };
      if (const value* t = borrow_path(*n.kids[0], in)) return each(*t);
      return eval_borrowed(*n.kids[0], in, env, each);
    }
    case NodeKind::Pipe: {
      step();
      Depth depth(*this);
      return eval_borrowed(*n.kids[0], in, env, [&](const value& v) {
        return eval_borrowed(*n.kids[1], v, env, out);
      });
    }
    case NodeKind::Call:
      // The shortcut holds only while no user function or parameter named select with one argument
      // is in scope. It passes on the input itself by reference, once per truthy output of the
      // condition.
      if (n.name == "select" && n.kids.size() == 1 && !find_function(env, n.name, 1) &&
          !find_closure(env, n.name, 1)) {
        step();
        Depth depth(*this);
        return eval(*n.kids[0], in, env, [&](value c) { return !jq::truthy(c) || out(in); });
      }
      break;
    default: break;
  }
  return eval(n, in, env, [&](value v) { return out(v); });
}

// Hands out references to the elements, or to the member values of an object, so t must stay alive
// and unchanged until the loop ends.
bool Interpreter::iterate_borrowed(const value& t, const BorrowEmit& out) {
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

std::vector<value> Interpreter::collect(const Node& n, const value& in, const EnvPtr& env) {
  std::vector<value> all;
  eval(n, in, env, [&](value v) {
    all.push_back(std::move(v));
    return true;
  });
  return all;
}

// Returning false from the callback ends the evaluation after one output, so later outputs are not
// computed and their errors not raised. A filter without output gives nullopt.
std::optional<value> Interpreter::first_of(const Node& n, const value& in, const EnvPtr& env) {
  std::optional<value> got;
  eval(n, in, env, [&](value v) {
    got = std::move(v);
    return false;
  });
  return got;
}

// The walk starts at the innermost binding, so a newer variable shadows an older one of the same
// name. The raw pointer is valid as long as the env chain is held.
const Env* Interpreter::find_variable(const EnvPtr& env, std::string_view name) {
  for (const Env* e = env.get(); e; e = e->parent.get()) {
    if (e->kind == Env::Kind::Variable && e->name == name) return e;
  }
  return nullptr;
}

// Returns false once a callback has asked to stop, and true when the node has run to its end, even
// without any output.
bool Interpreter::eval(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  step();
  Depth depth(*this);
  switch (n.kind) {
    case NodeKind::Identity: return out(in);
    case NodeKind::RecurseAll: return recurse_all(in, out);
    case NodeKind::Literal: return out(n.literal);
    case NodeKind::Field:
      // A path into the input is read in place: only what it selects is copied.
      if (const value* v = borrow_path(n, in)) return out(*v);
      return eval(*n.kids[0], in, env, [&](value t) {
        return guarded_step(n, [&] { return index_value(t, value(n.name)); }, out);
      });
    case NodeKind::Index:
      if (const value* v = borrow_path(n, in)) return out(*v);
      // The key is the outer loop and the target the inner one: for (A, B)[k1, k2] the order is
      // A[k1], B[k1], A[k2], B[k2]. Slices nest the same way, with the end bound outermost.
      return eval(*n.kids[1], in, env, [&](value key) {
        return eval(*n.kids[0], in, env, [&](value t) {
          return guarded_step(n, [&] { return index_value(t, key); }, out);
        });
      });
    case NodeKind::Slice:
      return eval(*n.kids[2], in, env, [&](value to) {
        return eval(*n.kids[1], in, env, [&](value from) {
          return eval(*n.kids[0], in, env, [&](value t) {
            return guarded_step(n, [&] { return slice_value(t, from, to); }, out);
          });
        });
      });
    case NodeKind::Iterate: {
      auto each = [&](const value& t) { return skips_iteration(n, t) || iterate(t, out); };
      if (const value* t = borrow_path(*n.kids[0], in)) return each(*t);
      return eval_borrowed(*n.kids[0], in, env, each);
    }
    case NodeKind::Interpolated: return interpolate(n, 0, std::string(), in, env, out);
    case NodeKind::Format: return out(value(apply_format(n.name, in), built_storage()));
    case NodeKind::ArrayCons: {
      array a(storage_);
      if (!n.kids.empty()) {
        // The result of eval can be ignored, since this callback never asks to stop. An empty "[]"
        // has no kid and yields an empty array.
        eval(*n.kids[0], in, env, [&](value v) {
          a.push_back(std::move(v));
          return true;
        });
      }
      return out(std::move(a));
    }
    case NodeKind::ObjectCons: return construct(n, 0, object(storage_), in, env, out);
    case NodeKind::Negate:
      return eval(*n.kids[0], in, env, [&](value v) {
        if (!v.is_number()) throw type_error(describe(v) + " cannot be negated");
        return out(jq::subtract_numbers(value(0), v));
      });
    case NodeKind::Pipe:
      return eval_borrowed(*n.kids[0], in, env,
                           [&](const value& v) { return eval(*n.kids[1], v, env, out); });
    case NodeKind::Comma:
      // The && keeps the right side from running once the consumer has stopped during the left
      // side.
      return eval(*n.kids[0], in, env, out) && eval(*n.kids[1], in, env, out);
    case NodeKind::Alternative: return alternative(n, in, env, out);
    case NodeKind::And:
    case NodeKind::Or: {
      const bool is_and = n.kind == NodeKind::And;
      return eval(*n.kids[0], in, env, [&](value l) {
        // True exactly when the left side settles the result: "false and X" gives true != false
        // and emits false, "true or X" gives false != true and emits true. X is not evaluated in
        // either case.
        if (is_and != jq::truthy(l)) return out(value(!is_and));
        return eval(*n.kids[1], in, env, [&](value r) { return out(value(jq::truthy(r))); });
      });
    }
    case NodeKind::Binary:
      // Operands that are paths into the input are read in place, not copied.
      return eval_borrowed(*n.kids[1], in, env, [&](const value& r) {
        return eval_borrowed(*n.kids[0], in, env,
                             [&](const value& l) { return out(binary(n.name, l, r)); });
      });
    case NodeKind::Try: return try_catch(n, in, env, out);
    case NodeKind::Optional: {
      // The optional form runs as a try without a handler. The wrapper node lives on the stack,
      // which is enough because try_catch finishes before it goes out of scope.
      Node wrapper;
      wrapper.kind = NodeKind::Try;
      wrapper.kids = {n.kids[0]};
      return try_catch(wrapper, in, env, out);
    }
    case NodeKind::If: return if_chain(n, 0, in, env, out);
    case NodeKind::Reduce: {
      // The whole loop runs once for each output of the initial filter. With initial 0, update ".
      // + $x" and source 1, 2, 3 the state goes 0, 1, 3, 6, and only the 6 is emitted.
      return eval(*n.kids[1], in, env, [&](value init) {
        // The state is moved from step to step, never assigned: an assignment between values of
        // different storage would copy it.
        std::optional<value> acc(std::move(init));
        eval(*n.kids[0], in, env, [&](value x) {
          return bind_loop(n, x, in, env, [&](const EnvPtr& inner) {
            // The update reads *acc while it runs, so its result is parked here and acc is
            // replaced only afterwards. Of several outputs the last one wins; with none the state
            // becomes null.
            std::optional<value> last;
            eval(*n.kids[2], *acc, inner, [&](value v) {
              last.reset();
              last.emplace(std::move(v));
              return true;
            });
            acc.reset();
            if (last) {
              acc.emplace(std::move(*last));
            } else {
              acc.emplace(nullptr);
            }
            return true;
          });
        });
        return out(std::move(*acc));
      });
    }
    case NodeKind::Foreach: {
      return eval(*n.kids[1], in, env, [&](value acc) {
        return eval(*n.kids[0], in, env, [&](value x) {
          return bind_loop(n, x, in, env, [&](const EnvPtr& inner) {
          // Each output replaces the state while the update still reads its input (an
          // iteration over it, say): the update reads the state it started from, held apart.
          value state = std::move(acc);
          bool replaced = false;
          const bool more = eval(*n.kids[2], state, inner, [&](value next) {
            // Each output of the update is the next state and is also emitted, through the extract
            // filter in kid 3 if there is one. Source 1, 2 with initial 0 and update ". + $x"
            // emits 1, then 3.
            acc = next;
            replaced = true;
            if (n.kids.size() > 3) return eval(*n.kids[3], next, inner, out);
            return out(std::move(next));
          });
          // An update without output leaves the state as it was, unlike in reduce, where it turns
          // into null.
          if (!replaced) acc = std::move(state);
          return more;
          });
        });
      });
    }
    case NodeKind::Bind:
      // Kid 0 is the source, kid 1 the body, and patterns follow: more than three kids means there
      // are at least two patterns to try in turn. The body runs on the original input, not on the
      // bound value.
      if (n.kids.size() > 3) return bind_alternatives(n, in, env, out);
      return eval(*n.kids[0], in, env, [&](value v) {
        if (n.kids.size() > 2) {
          return destructure(*n.kids[2], v, in, env, env, [&](const EnvPtr& scope) {
            return eval(*n.kids[1], in, scope, out);
          });
        }
        return eval(*n.kids[1], in, bind_variable(env, n.name, std::move(v)), out);
      });
    case NodeKind::ArrayPattern:
    case NodeKind::ObjectPattern: throw Abort{"a pattern is not a filter"};
    case NodeKind::Variable: {
      // $ENV yields an empty object, so a filter reads no environment variables through it. The
      // name is settled before the scope lookup, so a binding called ENV has no effect.
      if (n.name == "ENV") return out(object());
      const Env* e = find_variable(env, n.name);
      if (!e) throw Abort{"$" + n.name + " is not defined"};
      return out(e->bound);
    }
    case NodeKind::Definition:
      return eval(*n.kids[1], in, bind_function(env, n), out);
    case NodeKind::Call: return call(n, in, env, out);
    case NodeKind::Assign: return assign(n, in, env, out);
    case NodeKind::Label: {
      // A fresh number for each entry, so when a recursive function enters the same label twice, a
      // break ends the entry it was bound in and not merely the nearest one of that name.
      const std::uint64_t id = ++labels_;
      const EnvPtr scope =
          bind_variable(env, "*label*" + n.name, value(static_cast<std::uint64_t>(id)));
      try {
        return eval(*n.kids[0], in, scope, out);
      } catch (const BreakSignal& b) {
        // A signal with another number belongs to an outer label and travels on. For its own
        // label, a break ends only the labelled filter: the outputs already emitted stay and
        // evaluation goes on after it.
        if (b.label != id) throw;
        return true;
      }
    }
    case NodeKind::Break: {
      const Env* e = find_variable(env, "*label*" + n.name);
      if (!e) throw Abort{"$*label-" + n.name + " is not defined"};
      throw BreakSignal{e->bound.get_uint64()};
    }
  }
  return true;
}

// Collects the names a pattern binds, duplicates included. Key expressions of object patterns are
// skipped, because they read variables instead of binding them.
void Interpreter::pattern_variables(const Node& p, std::vector<std::string>& names) {
  if (p.kind == NodeKind::Variable) {
    names.push_back(p.name);
    if (!p.kids.empty()) pattern_variables(*p.kids[0], names);
    return;
  }
  for (std::size_t k = 0; k < p.kids.size(); ++k) {
    if (p.kind == NodeKind::ObjectPattern && k % 2 == 0) continue;
    pattern_variables(*p.kids[k], names);
  }
}

bool Interpreter::bind_alternatives(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  std::vector<std::string> names;
  for (std::size_t p = 2; p < n.kids.size(); ++p) pattern_variables(*n.kids[p], names);
  return eval(*n.kids[0], in, env, [&](value v) {
    EnvPtr base = env;
    // Names from all alternatives start as null, so the body can read one that the chosen pattern
    // lacks. For the value 5 with [$a] ?// $b, the array pattern fails, then $b is 5 and $a null.
    for (const auto& name : names) base = bind_variable(base, name, nullptr);
    for (std::size_t p = 2; p < n.kids.size(); ++p) {
      const bool last = p + 1 == n.kids.size();
      auto body = [&](const EnvPtr& scope) {
        return eval(*n.kids[1], in, scope, [&](value r) {
          // An error downstream of this binding is not the alternative's to handle.
          try {
            return out(std::move(r));
          } catch (JqError& e) {
            // Wrapped so that the catch for JqError below does not take it for a failed
            // alternative. The owner tells nested bindings apart: each unwraps its own errors and
            // passes on the others.
            throw Passthrough{std::move(e), &n};
          }
        });
      };
      if (last) {
        try {
          return destructure(*n.kids[p], v, in, env, base, body);
        } catch (Passthrough& pt) {
          if (pt.owner == &n) throw std::move(pt.error);
          throw;
        }
      }
      // An error from the pattern or from the body itself leads to the next alternative. Outputs
      // the body emitted before the error have already been passed on and are not taken back.
      try {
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

// Binds the parts of v that the pattern names, then calls body with the extended scope. Body runs
// more than once if a key expression has several outputs, and its false stops them all.
bool Interpreter::destructure(const Node& pattern, const value& v, const value& in, const EnvPtr& key_env,
                 EnvPtr scope, const std::function<bool(const EnvPtr&)>& body) {
  step();
  if (pattern.kind == NodeKind::Variable) {
    auto bound = bind_variable(std::move(scope), pattern.name, v);
    // "$name: pattern" destructures the member it binds as well.
    if (!pattern.kids.empty()) return destructure(*pattern.kids[0], v, in, key_env, bound, body);
    return body(bound);
  }
  if (pattern.kind == NodeKind::ArrayPattern) {
    // Null is accepted and gives null for each part, and so does an element past the end: [1]
    // against [$a, $b] binds $b to null.
    if (!v.is_array() && !v.is_null()) {
      throw type_error(fmt::format("Cannot index {} with number", jq::type_name(v)));
    }
    // Written as recursion instead of a loop because each element must be bound inside the
    // callback of the one before it. That way the scope s holds all earlier variables when the
    // next pattern is matched.
    std::function<bool(std::size_t, EnvPtr)> next = [&](std::size_t k, EnvPtr s) -> bool {
      if (k == pattern.kids.size()) return body(s);
      const value part = index_value(v, value(static_cast<std::int64_t>(k)));
      return destructure(*pattern.kids[k], part, in, key_env, std::move(s),
                         [&](const EnvPtr& inner) { return next(k + 1, inner); });
    };
    return next(0, std::move(scope));
  }
  std::function<bool(std::size_t, EnvPtr)> next = [&](std::size_t k, EnvPtr s) -> bool {
    if (k == pattern.kids.size()) return body(s);
    // The key is evaluated in s, so it can use variables bound earlier in the same pattern. Each
    // key it yields matches the rest of the pattern again.
    return eval(*pattern.kids[k], in, s, [&](value key) {
      if (!key.is_string()) throw type_error(fmt::format("Cannot index {} with {}", jq::type_name(v), jq::type_name(key)));
      const value part = index_value(v, key);
      return destructure(*pattern.kids[k + 1], part, in, key_env, s,
                         [&](const EnvPtr& inner) { return next(k + 2, inner); });
    });
  };
  return next(0, std::move(scope));
}

// Emits a value before its contents: [[1]] gives [[1]], then [1], then 1.
bool Interpreter::recurse_all(const value& v, const Emit& out) {
  step();
  Depth depth(*this);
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

// Returns a pointer into in, or nullptr when the path cannot be read in place. The caller then
// takes the general route, which also raises the error for a bad index, so nullptr must not be
// read as a null value. A missing member gives a pointer to the shared null instead. The lookup
// rules have to stay the same as those in element.
const value* Interpreter::borrow_path(const Node& n, const value& in) {
  static const value null_value;
  switch (n.kind) {
    case NodeKind::Identity: return &in;
    case NodeKind::Field: {
      const value* t = borrow_path(*n.kids[0], in);
      if (!t) return nullptr;
      if (t->is_null()) return &null_value;
      const auto* o = t->if_object();
      if (!o) return nullptr;
      auto it = o->find(n.name);
      return it == o->end() ? &null_value : &it->value();
    }
    case NodeKind::Index: {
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
        // Negative indices count from the end: with 3 elements, -1 becomes 2, while -4 becomes -1
        // and yields null.
        std::int64_t k = *i < 0 ? *i + static_cast<std::int64_t>(a->size()) : *i;
        if (k < 0 || k >= static_cast<std::int64_t>(a->size())) return &null_value;
        return &(*a)[static_cast<std::size_t>(k)];
      }
      return nullptr;
    }
    default: return nullptr;
  }
}

// The reference points into t or to a shared null, so it must not outlive t. Missing members and
// indices out of range are null; a key of the wrong type for t throws.
const value& Interpreter::element(const value& t, const value& key) {
  static const value null_value;
  if (t.is_null() && (key.is_string() || key.is_number() || key.is_null())) return null_value;
  if (const auto* o = t.if_object(); o && key.is_string()) {
    auto it = o->find(key.get_string());
    return it == o->end() ? null_value : it->value();
  }
  if (const auto* a = t.if_array(); a && key.is_number()) {
    auto i = whole_index(key);
    if (!i) return null_value;
    std::int64_t k = *i < 0 ? *i + static_cast<std::int64_t>(a->size()) : *i;
    if (k < 0 || k >= static_cast<std::int64_t>(a->size())) return null_value;
    return (*a)[static_cast<std::size_t>(k)];
  }
  if (key.is_string()) {
    throw type_error(fmt::format("Cannot index {} with string \"{}\"", jq::type_name(t),
                                 std::string_view(key.get_string())));
  }
  throw type_error(fmt::format("Cannot index {} with {}", jq::type_name(t), jq::type_name(key)));
}

// Returns a copy, which callers need when t is a local that ends before the result is used.
value Interpreter::index_value(const value& t, const value& key) { return element(t, key); }

std::pair<std::size_t, std::size_t> Interpreter::slice_bounds(std::size_t size, const value& from,
                                                              const value& to) {
  // Fractional bounds widen the slice: the start rounds down and the end up, after a negative
  // bound has been counted from the end. A NaN bound is an absent one.
  const double length = static_cast<double>(size);
  auto bound = [length](const value& v, double absent) {
    double d = absent;
    if (!v.is_null()) {
      if (!v.is_number()) throw type_error("Start and end indices of an array slice must be numbers");
      d = jq::as_double(v);
      // NaN has to be replaced before the clamp, which would let it through to a conversion to an
      // integer that has no defined result for it.
      if (std::isnan(d)) d = absent;
    }
    if (d < 0) d += length;
    return std::clamp(d, 0.0, length);
  };
  // For size 5, the bounds 1.2 and 3.5 give 1 and 4, and a start of -2 gives 3.
  const auto start = static_cast<std::size_t>(std::floor(bound(from, 0)));
  const auto end = static_cast<std::size_t>(std::ceil(bound(to, length)));
  // A start beyond the end gives an empty range: bounds 4 and 2 become 4 and 4, so callers can
  // subtract without wrapping.
  return {start, std::max(start, end)};
}

value Interpreter::slice_value(const value& t, const value& from, const value& to) {
  if (t.is_null()) return nullptr;
  if (const auto* a = t.if_array()) {
    auto [x, y] = slice_bounds(a->size(), from, to);
    return array(a->begin() + x, a->begin() + y);
  }
  if (const auto* s = t.if_string()) {
    // Strings slice by code points.
    std::vector<std::size_t> offsets;
    std::string_view sv = *s;
    for (std::size_t pos = 0; pos < sv.size();) {
      offsets.push_back(pos);
      auto cp = text::decode_utf8_at(sv, pos);
      // A byte that cannot be decoded counts as one position, which also keeps the loop moving.
      pos += cp ? cp->length : 1;
    }
    // The final entry makes offsets[y] valid for a slice that runs to the end, and gives an empty
    // string its only entry.
    offsets.push_back(sv.size());
    auto [x, y] = slice_bounds(offsets.size() - 1, from, to);
    return value(sv.substr(offsets[x], offsets[y] - offsets[x]));
  }
  throw type_error(fmt::format("Cannot index {} with object", jq::type_name(t)));
}

bool Interpreter::iterate(const value& t, const Emit& out) {
  return iterate_borrowed(t, [&](const value& e) { return out(e); });
}

std::string Interpreter::as_text(const value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return jq_text(v);
}

// Kids alternate, with literal text at even positions and expressions at odd ones. Every output of
// an expression continues with its own copy of the text so far: "\(1,2)-\(3,4)" yields 1-3, 1-4,
// 2-3, 2-4. A format is applied to the expressions only.
bool Interpreter::interpolate(const Node& n, std::size_t k, std::string acc, const value& in,
                 const EnvPtr& env, const Emit& out) {
  if (k == n.kids.size()) return out(value(acc, built_storage()));
  const Node& part = *n.kids[k];
  if (k % 2 == 0) {
    acc += std::string_view(part.literal.get_string());
    return interpolate(n, k + 1, std::move(acc), in, env, out);
  }
  return eval(part, in, env, [&](value v) {
    std::string piece = n.name.empty() ? as_text(v) : apply_format(n.name, v);
    // These are std::string buffers outside the budgeted storage, so their size has to be charged
    // by hand.
    charge_bytes(acc.size() + piece.size());
    return interpolate(n, k + 1, acc + piece, in, env, out);
  });
}

// Kids come in pairs of key and value, both evaluated against the original input. Keys are the
// outer loop: {("a","b"): (1,2)} yields a:1, a:2, b:1, b:2.
bool Interpreter::construct(const Node& n, std::size_t k, object acc, const value& in, const EnvPtr& env,
               const Emit& out) {
  if (k == n.kids.size()) return out(value(std::move(acc)));
  return eval(*n.kids[k], in, env, [&](value key) {
    if (!key.is_string()) {
      throw type_error(fmt::format("Object keys must be strings"));
    }
    return eval(*n.kids[k + 1], in, env, [&](value v) {
      // Each combination extends its own copy, since acc is needed again for the next output of
      // the key or the value. A repeated key overwrites the earlier member.
      object next(acc, storage_);
      next[key.get_string()] = std::move(v);
      return construct(n, k + 2, std::move(next), in, env, out);
    });
  });
}

// Emits the truthy outputs of the left side and runs the right side only if there were none:
// (null, false, 1) // 2 gives 1, and null // 2 gives 2.
bool Interpreter::alternative(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  bool any = false;
  const bool go_on = guarded(
      n, [&](const auto& emit) { return eval(*n.kids[0], in, env, emit); },
      [&](value v) {
        if (!jq::truthy(v)) return true;
        any = true;
        return out(std::move(v));
      },
      // Errors on the left count as no value.
      [](const JqError&) { return true; });
  if (any) return go_on;
  return eval(*n.kids[1], in, env, out);
}

bool Interpreter::try_catch(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  return guarded(
      n, [&](const auto& emit) { return eval(*n.kids[0], in, env, emit); }, out,
      [&](const JqError& e) { return n.kids.size() < 2 || eval(*n.kids[1], e.payload, env, out); });
}

bool Interpreter::if_chain(const Node& n, std::size_t k, const value& in, const EnvPtr& env, const Emit& out) {
  // Kids are condition and branch pairs followed by the else branch, so their number must be odd.
  // With three kids, a falsy condition moves k to 2, and the last kid runs.
  if (k + 1 >= n.kids.size()) return eval(*n.kids.back(), in, env, out);
  return eval(*n.kids[k], in, env, [&](value c) {
    if (jq::truthy(c)) return eval(*n.kids[k + 1], in, env, out);
    return if_chain(n, k + 2, in, env, out);
  });
}

value Interpreter::binary(const std::string& op, const value& l, const value& r) {
  if (op == "==") return jq::compare(l, r) == 0;
  if (op == "!=") return jq::compare(l, r) != 0;
  if (op == "<") return jq::compare(l, r) < 0;
  if (op == "<=") return jq::compare(l, r) <= 0;
  if (op == ">") return jq::compare(l, r) > 0;
  if (op == ">=") return jq::compare(l, r) >= 0;
  if (op == "+") return plus(l, r);
  if (op == "-") {
    if (l.is_number() && r.is_number()) return jq::subtract_numbers(l, r);
    if (l.is_array() && r.is_array()) {
      array out;
      for (const auto& e : l.get_array()) {
        bool drop = false;
        // Each element equal to one on the right goes, not just the first: [1,2,1] - [1] is [2].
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
      // A negative or NaN count gives null. Other counts round down, so "ab" * 2.7 is "abab" and
      // "ab" * 0.5 is an empty string.
      if (std::isnan(times) || times < 0) return nullptr;
      const std::string_view piece = s.get_string();
      // Compared as doubles first: a count of 2^63 or beyond 2^64 never becomes a size.
      if (piece.empty()) return value("");
      const double total = std::floor(times) * static_cast<double>(piece.size());
      if (total >= 9.0e18) charge_bytes(UINT64_MAX);
      const auto count = static_cast<std::size_t>(std::floor(times));
      charge_bytes(static_cast<std::uint64_t>(count) * piece.size());
      boost::json::string out(built_storage());
      out.reserve(count * piece.size());
      for (std::size_t i = 0; i < count; ++i) out.append(piece);
      return value(std::move(out));
    }
    if (l.is_object() && r.is_object()) return deep_merge(l.get_object(), r.get_object());
    throw type_error(fmt::format("{} and {} cannot be multiplied", describe(l), describe(r)));
  }
  if (op == "/") {
    if (l.is_number() && r.is_number()) {
      // Any number over zero is an error, 0 / 0 too, and written as constants it is still one
      // raised when the filter runs, which try can catch.
      if (jq::as_double(r) == 0) {
        throw type_error(fmt::format("{} and {} cannot be divided because the divisor is zero",
                                     describe(l), describe(r)));
      }
      return jq::divide_numbers(l, r);
    }
    if (l.is_string() && r.is_string()) return split_text(l.get_string(), r.get_string());
    throw type_error(fmt::format("{} and {} cannot be divided", describe(l), describe(r)));
  }
  if (op == "%") {
    if (l.is_number() && r.is_number()) {
      // Both sides are taken as 64-bit integers, the infinities saturating; NaN stays NaN.
      const double x = jq::as_double(l);
      const double y = jq::as_double(r);
      if (std::isnan(x) || std::isnan(y)) return value(std::nan(""));
      // Integers pass unchanged, as a double would lose digits above 2^53. Other numbers lose
      // their fraction, and the two limits keep the cast within the range where it is defined.
      auto whole = [](const value& v, double d) -> std::int64_t {
        if (v.is_int64()) return v.get_int64();
        if (d >= 9.2233720368547758e18) return INT64_MAX;
        if (d <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
      };
      const std::int64_t a = whole(l, x);
      const std::int64_t b = whole(r, y);
      // Tested after truncation, so 5 % 0.5 has the divisor 0 and throws.
      if (b == 0) {
        throw type_error(fmt::format(
            "{} and {} cannot be divided (remainder) because the divisor is zero", describe(l),
            describe(r)));
      }
      // INT64_MIN % -1 overflows in C++, and the remainder by -1 is 0 for every integer.
      if (b == -1) return value(0);
      // The sign follows the left operand: 5.9 % 3 is 2 and -5 % 3 is -2.
      return value(a % b);
    }
    throw type_error(fmt::format("{} and {} cannot be divided", describe(l), describe(r)));
  }
  throw Abort{"unknown operator " + op};
}

// Null is neutral on either side. Objects merge at the top level only, the right side winning:
// {"a":{"x":1}} + {"a":{"y":2}} is {"a":{"y":2}}.
value Interpreter::plus(const value& l, const value& r) {
  if (l.is_null()) return r;
  if (r.is_null()) return l;
  if (l.is_number() && r.is_number()) return jq::add_numbers(l, r);
  if (l.is_string() && r.is_string()) {
    const std::string_view a = l.get_string();
    const std::string_view b = r.get_string();
    charge_bytes(static_cast<std::uint64_t>(a.size()) + b.size());
    boost::json::string s(built_storage());
    s.reserve(a.size() + b.size());
    s.append(a);
    s.append(b);
    return value(std::move(s));
  }
  if (l.is_array() && r.is_array()) {
    array out(l.get_array(), built_storage());
    out.reserve(out.size() + r.get_array().size());
    for (const auto& e : r.get_array()) out.push_back(e);
    return out;
  }
  if (l.is_object() && r.is_object()) {
    object out(l.get_object(), built_storage());
    for (const auto& m : r.get_object()) out[m.key()] = m.value();
    return out;
  }
  throw type_error(fmt::format("{} and {} cannot be added", describe(l), describe(r)));
}

// Recurses where both sides hold an object under the same key, and otherwise takes the right
// value: {"a":{"x":1}} with {"a":{"y":2}} gives {"a":{"x":1,"y":2}}.
value Interpreter::deep_merge(const object& a, const object& b) {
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

const Env* Interpreter::find_function(const EnvPtr& env, std::string_view name, std::size_t arity) {
  for (const Env* e = env.get(); e; e = e->parent.get()) {
    if (e->kind == Env::Kind::Function && e->name == name && e->arity == arity) return e;
    // A nearer parameter of that name hides the function. find_closure has the mirror rule, so for
    // one name and scope at most one of the two finds something.
    if (e->kind == Env::Kind::Closure && e->name == name && arity == 0) return nullptr;
  }
  return nullptr;
}

const Env* Interpreter::find_closure(const EnvPtr& env, std::string_view name, std::size_t arity) {
  if (arity != 0) return nullptr;
  for (const Env* e = env.get(); e; e = e->parent.get()) {
    if (e->kind == Env::Kind::Closure && e->name == name) return e;
    if (e->kind == Env::Kind::Function && e->name == name && e->arity == 0) return nullptr;
  }
  return nullptr;
}

// Binds parameter k and recurses for the next, then calls body with the full scope. The call must
// have a kid for every parameter. Arguments belong to the caller's scope, while the bindings
// extend the function's own scope.
bool Interpreter::bind_params(const Env& fn, const Node& call_node, std::size_t k, EnvPtr scope,
                 const value& in, const EnvPtr& caller,
                 const std::function<bool(const EnvPtr&)>& body) {
  const Node& def = *fn.definition;
  if (k == def.params.size()) return body(scope);
  const std::string& param = def.params[k];
  if (param.starts_with('$')) {
    // A "$x" parameter is evaluated up front, and the rest runs once for each of its outputs:
    // f(1,2; 3,4) with two such parameters runs the body four times, the first argument being the
    // outer loop.
    return eval(*call_node.kids[k], in, caller, [&](value v) {
      auto with_var = bind_variable(scope, param.substr(1), v);
      auto closure = std::make_shared<Env>();
      closure->kind = Env::Kind::Closure;
      closure->parent = with_var;
      closure->name = param.substr(1);
      auto lit = std::make_shared<Node>();
      lit->kind = NodeKind::Literal;
      lit->literal = v;
      // The closure keeps only a raw pointer to its argument, so literals_ has to own the new node
      // for as long as the closure may be used.
      literals_.push_back(lit);
      closure->arg = lit.get();
      return bind_params(fn, call_node, k + 1, closure, in, caller, body);
    });
  }
  auto closure = std::make_shared<Env>();
  closure->kind = Env::Kind::Closure;
  closure->parent = std::move(scope);
  closure->name = param;
  closure->arg = call_node.kids[k].get();
  // A plain parameter is not evaluated here. The closure keeps the argument's node with the
  // caller's scope, so the names in it still mean what they meant at the call.
  closure->arg_env = caller;
  return bind_params(fn, call_node, k + 1, closure, in, caller, body);
}

EnvPtr Interpreter::function_scope(const Env& fn) {
  // The body sees the function itself (for recursion) and what was visible where it was defined.
  auto self = std::make_shared<Env>(fn);
  return self;
}

bool Interpreter::call_user(const Env& fn, const Node& call_node, const value& in, const EnvPtr& caller,
               const Emit& out) {
  return bind_params(fn, call_node, 0, function_scope(fn), in, caller, [&](const EnvPtr& scope) {
    return eval(*fn.definition->kids[0], in, scope, out);
  });
}

// The counterpart of call_user for path expressions: parameters are bound in the same way, but the
// body goes through paths, which starts from path and its value cur.
bool Interpreter::call_user_paths(const Env& fn, const Node& call_node, Path path,
                                  const value& cur, const EnvPtr& caller, const PathEmit& out) {
  return bind_params(fn, call_node, 0, function_scope(fn), cur, caller, [&](const EnvPtr& scope) {
    return paths(*fn.definition->kids[0], path, cur, scope, out);
  });
}

}  // namespace corvane::jq

namespace corvane::jq {

// Calls body with the loop variable bound to x, or with the variables of the patterns. As in
// bind_alternatives, all names start as null, so those of patterns not used can be read.
bool Interpreter::bind_loop(const Node& n, const value& x, const value& in, const EnvPtr& env,
                            const std::function<bool(const EnvPtr&)>& body) {
  if (n.patterns.empty()) return body(bind_variable(env, n.name, x));
  std::vector<std::string> names;
  for (const auto& p : n.patterns) pattern_variables(*p, names);
  EnvPtr base = env;
  for (const auto& name : names) base = bind_variable(base, name, nullptr);
  for (std::size_t k = 0; k + 1 < n.patterns.size(); ++k) {
    try {
      return destructure(*n.patterns[k], x, in, env, base, body);
    } catch (JqError&) {
      // The next alternative gets its turn.
    }
  }
  // The last pattern, or the only one, is tried outside the loop, so its error goes to the caller.
  return destructure(*n.patterns.back(), x, in, env, base, body);
}

}  // namespace corvane::jq
