// Generators and control: empty, error, select, ranges, limit, first, last, nth and isempty, and
// the loops (recurse, while, until, repeat), most of them path expressions as well.

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

// Explores the values a loop reaches from `start`, depth first in jq's order: `expand` handles
// one value, emitting what it emits and handing each successor to `next`. A value with a single
// successor is followed in a loop rather than by recursion, so long chains (10,000 rounds of
// `until`) need no stack; the first of several successors is explored when the second appears.
template <class T>
bool explore(Interpreter& ip, T start, const std::function<bool(T&, const FunctionRef<bool(T)>&)>& expand) {
  std::optional<T> current(std::move(start));
  while (current) {
    ip.step();
    T here = std::move(*current);
    current.reset();
    std::optional<T> pending;
    const bool go_on = expand(here, [&](T successor) {
      if (pending && !explore(ip, std::move(*pending), expand)) return false;
      pending = std::move(successor);
      return true;
    });
    if (!go_on) return false;
    current = std::move(pending);
  }
  return true;
}

using Located = std::pair<Path, value>;

bool empty_native(const CallSite&) { return true; }
bool empty_path(const PathSite&) { return true; }

// Any value is an error's message, null too: `try error(null) catch .` gives null.
bool error_native(const CallSite& c) { throw JqError{c.in}; }

bool error_of_native(const CallSite& c) {
  return c.each(0, [&](value v) -> bool { throw JqError{std::move(v)}; });
}

// One output of the input per truthy output of the condition.
bool select_native(const CallSite& c) {
  return c.each(0, [&](value cond) { return !jq::truthy(cond) || c.out(c.in); });
}

// Numbers from `from` while below `upto` (above it for a negative step), `by` apart.
bool count_up(const CallSite& c, const value& from, const value& upto, const value& by) {
  if (!from.is_number() || !upto.is_number() || !by.is_number()) {
    throw type_error("Range bounds must be numeric");
  }
  const int direction = jq::compare(by, value(0));
  if (direction == 0) return true;
  for (value i = from; direction > 0 ? jq::compare(i, upto) < 0 : jq::compare(i, upto) > 0;
       i = jq::add_numbers(i, by)) {
    c.ip.step();
    if (!c.out(i)) return false;
  }
  return true;
}

bool range_native(const CallSite& c) {
  return c.each(0, [&](value upto) { return count_up(c, value(0), upto, value(1)); });
}

bool range_from_native(const CallSite& c) {
  return c.each(0, [&](value from) {
    return c.each(1, [&](value upto) { return count_up(c, from, upto, value(1)); });
  });
}

bool range_by_native(const CallSite& c) {
  return c.each(0, [&](value from) {
    return c.each(1, [&](value upto) {
      return c.each(2, [&](value by) { return count_up(c, from, upto, by); });
    });
  });
}

// The first n outputs of a generator; none for 0, all of them for a negative n.
template <class Site, class Emitter, class Run>
bool take(const Site& s, const Emitter& out, const Run& run) {
  return s.each(0, [&](value count) {
    const double n = jq::as_double(count);
    if (n < 0) return run(out);
    if (n == 0) return true;
    double taken = 0;
    bool go_on = true;
    run([&](auto... output) {
      go_on = out(std::move(output)...);
      return go_on && ++taken < n;
    });
    return go_on;
  });
}

bool limit_native(const CallSite& c) {
  return take(c, c.out, [&](const auto& body) { return c.ip.eval(c.arg(1), c.in, c.env, Emit(body)); });
}

bool limit_path(const PathSite& s) {
  return take(s, s.out, [&](const auto& body) { return s.paths_of(1, s.path, s.cur, PathEmit(body)); });
}

bool first_native(const CallSite& c) {
  bool go_on = true;
  c.each(0, [&](value v) {
    go_on = c.out(std::move(v));
    return false;
  });
  return go_on;
}

bool first_path(const PathSite& s) {
  bool go_on = true;
  s.paths_of(0, s.path, s.cur, [&](Path p, value v) {
    go_on = s.out(std::move(p), std::move(v));
    return false;
  });
  return go_on;
}

bool last_native(const CallSite& c) {
  std::optional<value> last;
  c.each(0, [&](value v) {
    last = std::move(v);
    return true;
  });
  return !last || c.out(std::move(*last));
}

bool nth_of_native(const CallSite& c) {
  return c.each(0, [&](value i) {
    const double at = jq::as_double(i);
    if (at < 0) throw type_error("nth doesn't support negative indices");
    double k = 0;
    std::optional<value> got;
    c.ip.eval(c.arg(1), c.in, c.env, [&](value v) {
      if (k++ == at) {
        got = std::move(v);
        return false;
      }
      return true;
    });
    return !got || c.out(std::move(*got));
  });
}

bool isempty_native(const CallSite& c) { return c.out(!c.ip.first_of(c.arg(0), c.in, c.env).has_value()); }

// recurse(f): the input, then recurse(f) over each output of f.
bool recurse_native(const CallSite& c) {
  return explore<value>(c.ip, c.in, [&](value& v, const FunctionRef<bool(value)>& next) {
    return c.out(v) && c.ip.eval(c.arg(0), v, c.env, next);
  });
}

bool recurse_path(const PathSite& s) {
  return explore<Located>(s.ip, Located{s.path, s.cur}, [&](Located& l, const FunctionRef<bool(Located)>& next) {
    return s.out(l.first, l.second) &&
           s.paths_of(0, l.first, l.second, [&](Path p, value v) { return next({std::move(p), std::move(v)}); });
  });
}

// recurse(f; cond): as recurse(f), following only the outputs of f that satisfy cond.
bool recurse_while_native(const CallSite& c) {
  return explore<value>(c.ip, c.in, [&](value& v, const FunctionRef<bool(value)>& next) {
    return c.out(v) && c.ip.eval(c.arg(0), v, c.env, [&](value x) {
      return c.ip.eval(c.arg(1), x, c.env, [&](value cond) { return !jq::truthy(cond) || next(x); });
    });
  });
}

bool recurse_while_path(const PathSite& s) {
  return explore<Located>(s.ip, Located{s.path, s.cur}, [&](Located& l, const FunctionRef<bool(Located)>& next) {
    return s.out(l.first, l.second) && s.paths_of(0, l.first, l.second, [&](Path p, value v) {
      return s.ip.eval(s.arg(1), v, s.env, [&](value cond) { return !jq::truthy(cond) || next({p, v}); });
    });
  });
}

bool recurse_all_native(const CallSite& c) { return c.ip.recurse_all(c.in, c.out); }
bool recurse_all_path(const PathSite& s) { return s.ip.recurse_paths(s.path, s.cur, s.out); }

// while(cond; update): the input while cond holds, then the same over each output of update.
bool while_native(const CallSite& c) {
  return explore<value>(c.ip, c.in, [&](value& v, const FunctionRef<bool(value)>& next) {
    return c.ip.eval(c.arg(0), v, c.env, [&](value cond) {
      return !jq::truthy(cond) || (c.out(v) && c.ip.eval(c.arg(1), v, c.env, next));
    });
  });
}

bool while_path(const PathSite& s) {
  return explore<Located>(s.ip, Located{s.path, s.cur}, [&](Located& l, const FunctionRef<bool(Located)>& next) {
    return s.ip.eval(s.arg(0), l.second, s.env, [&](value cond) {
      return !jq::truthy(cond) ||
             (s.out(l.first, l.second) && s.paths_of(1, l.first, l.second, [&](Path p, value v) {
               return next({std::move(p), std::move(v)});
             }));
    });
  });
}

// until(cond; next): the first value, from the input on through next, for which cond holds.
bool until_native(const CallSite& c) {
  return explore<value>(c.ip, c.in, [&](value& v, const FunctionRef<bool(value)>& next) {
    return c.ip.eval(c.arg(0), v, c.env, [&](value cond) {
      return jq::truthy(cond) ? c.out(v) : c.ip.eval(c.arg(1), v, c.env, next);
    });
  });
}

bool until_path(const PathSite& s) {
  return explore<Located>(s.ip, Located{s.path, s.cur}, [&](Located& l, const FunctionRef<bool(Located)>& next) {
    return s.ip.eval(s.arg(0), l.second, s.env, [&](value cond) {
      if (jq::truthy(cond)) return s.out(l.first, l.second);
      return s.paths_of(1, l.first, l.second, [&](Path p, value v) { return next({std::move(p), std::move(v)}); });
    });
  });
}

// repeat(f): the outputs of f over the input, again and again (jq's `def _repeat: f, _repeat`),
// until f fails or the consumer stops.
bool repeat_native(const CallSite& c) {
  while (true) {
    c.ip.step();
    if (!c.each(0, c.out)) return false;
  }
}

bool repeat_path(const PathSite& s) {
  while (true) {
    s.ip.step();
    if (!s.paths_of(0, s.path, s.cur, s.out)) return false;
  }
}

constexpr NativeEntry entries[] = {
    {"empty", 0, empty_native, empty_path},
    {"error", 0, error_native},
    {"error", 1, error_of_native},
    {"select", 1, select_native, keeps_input_path<select_native>},
    {"range", 1, range_native},
    {"range", 2, range_from_native},
    {"range", 3, range_by_native},
    {"limit", 2, limit_native, limit_path},
    {"first", 1, first_native, first_path},
    {"last", 1, last_native},
    {"nth", 2, nth_of_native},
    {"isempty", 1, isempty_native},
    {"recurse", 0, recurse_all_native, recurse_all_path},
    {"recurse", 1, recurse_native, recurse_path},
    {"recurse", 2, recurse_while_native, recurse_while_path},
    {"while", 2, while_native, while_path},
    {"until", 2, until_native, until_path},
    {"repeat", 1, repeat_native, repeat_path},
};

}  // namespace

std::span<const NativeEntry> stream_natives() { return entries; }

}  // namespace corvane::jq
