// Path expressions and the updates built on them: getpath, setpath, delpaths and assignments.

#include "jq/interpreter.hpp"


namespace corvane::jq {

// Evaluates jq filters as path expressions and applies updates along the paths found. A path is an
// array of keys (strings, numbers, or slice objects), and an empty optional in its place marks a
// value that was computed rather than reached, which a further step refuses. Interpreter::paths
// walks the syntax tree in continuation style: it hands path and value pairs to a callback, whose
// false return stops the walk. Interpreter::all_paths gathers those paths from the original input,
// and Interpreter::assign then reads, writes or deletes at each one through value_at, update_path
// and delete_paths.
JqError invalid_path_result(const value& v) {
  return type_error(fmt::format("Invalid path expression with result {}", brief(v, 30)));
}

JqError invalid_path_step(const value& v, const value* key) {
  if (!key) {
    return type_error(
        fmt::format("Invalid path expression near attempt to iterate through {}", brief(v, 30)));
  }
  return type_error(fmt::format("Invalid path expression near attempt to access element {} of {}",
                                brief(*key), brief(v, 30)));
}

// The missing-path check comes before the read, so a computed value reports the path error even
// when indexing it would fail as well. The result is that of `out`: false asks the whole walk to
// stop.
bool index_path(Path p, const value& v, const value& key, const PathEmit& out) {
  if (!p) throw invalid_path_step(v, &key);
  value got = Interpreter::index_value(v, key);
  // The key as written: the path of .[-1] is [-1], counted from the end wherever it is used, so
  // setting it on null (as pick(last) does) is out of bounds.
  p->push_back(key);
  return out(std::move(p), std::move(got));
}

namespace {

// Whether a value an expression computed is the one at the path it started from, so that the
// path still holds: jq keeps the path when the expression hands back the very value it read, and
// tells numbers, booleans and null by their value. Arrays and objects an expression builds are new
// values; strings count as the same when equal (jq's builtins return an unchanged string as is).
bool still_at_path(const value& computed, const value& at_path) {
  switch (computed.kind()) {
    case boost::json::kind::array:
    case boost::json::kind::object: return false;
    default:
      return jq::type_name(computed) == jq::type_name(at_path) && jq::compare(computed, at_path) == 0;
  }
}

}  // namespace

// Emits each path of `n` from `cur`, which sits at `path`. With `path` empty, `cur` is a computed
// value: passing it on is allowed, stepping into it throws. Key, condition and binding expressions
// go through eval, since only their values matter; the parts that navigate come back here. Callers
// must pass on a false result at once, or output goes on after the consumer has stopped.
bool Interpreter::paths(const Node& n, Path path, const value& cur, const EnvPtr& env,
                        const PathEmit& out) {
  step();
  Depth depth(*this);
  switch (n.kind) {
    case NodeKind::Identity: return out(std::move(path), cur);
    case NodeKind::RecurseAll: return recurse_paths(std::move(path), cur, out);
    case NodeKind::Field: {
      const value key(n.name);
      return paths(*n.kids[0], std::move(path), cur, env, [&](Path p, value v) {
        // This check stands outside guarded_step, so the optional form of the step does not turn
        // it into a skipped result at this node.
        if (!p) throw invalid_path_step(v, &key);
        p->push_back(key);
        return guarded_step(n, [&] { return index_value(v, key); },
                            [&](value got) { return out(std::move(p), std::move(got)); });
      });
    }
    case NodeKind::Index:
      // The key is evaluated against `cur`, not against the value being indexed, and may have
      // several outputs. `path` is therefore copied for each key rather than moved: .[0,1] starts
      // twice from the same path and gives [0], then [1].
      return eval(*n.kids[1], cur, env, [&](value key) {
        return paths(*n.kids[0], path, cur, env, [&](Path p, value v) {
          if (!n.optional) return index_path(std::move(p), v, key, out);
          if (!p) throw invalid_path_step(v, &key);
          try {
            // A trial read whose result is dropped. Only this read is inside the try block, so an
            // error thrown later by `out` still reaches the caller instead of being taken for a
            // failed optional index.
            Interpreter::element(v, key);
          } catch (const JqError&) {
            return true;
          }
          return index_path(std::move(p), v, key, out);
        });
      });
    case NodeKind::Slice:
      // The end bound is the outer loop and the start bound the inner one, which fixes the output
      // order: .[(0,1):(2,3)] gives 0:2, 1:2, 0:3, 1:3.
      return eval(*n.kids[2], cur, env, [&](value to) {
        return eval(*n.kids[1], cur, env, [&](value from) {
          return paths(*n.kids[0], path, cur, env, [&](Path p, value v) {
            const value key = object{{"start", from}, {"end", to}};
            if (!p) throw invalid_path_step(v, &key);
            p->push_back(key);
            return guarded_step(n, [&] { return slice_value(v, from, to); },
                                [&](value got) { return out(std::move(p), std::move(got)); });
          });
        });
      });
    case NodeKind::Iterate:
      return paths(*n.kids[0], std::move(path), cur, env, [&](Path p, value v) {
        if (!p) throw invalid_path_step(v, nullptr);
        if (skips_iteration(n, v)) return true;
        if (const auto* a = v.if_array()) {
          for (std::size_t i = 0; i < a->size(); ++i) {
            // Each element needs its own copy, because `p` is the common prefix of all the
            // siblings.
            Path q = p;
            q->emplace_back(static_cast<std::int64_t>(i));
            if (!out(std::move(q), (*a)[i])) return false;
          }
          return true;
        }
        if (const auto* o = v.if_object()) {
          for (const auto& m : *o) {
            Path q = p;
            q->emplace_back(m.key());
            if (!out(std::move(q), m.value())) return false;
          }
          return true;
        }
        throw type_error(fmt::format("Cannot iterate over {}", describe(v)));
      });
    case NodeKind::Pipe:
      // The right side runs with the left side's value as its input and continues the left side's
      // path. For .a | .b on {"a":{"b":1}}, the left emits ["a"] and the right extends it to
      // ["a","b"].
      return paths(*n.kids[0], std::move(path), cur, env, [&](Path p, value v) {
        return paths(*n.kids[1], std::move(p), v, env, out);
      });
    case NodeKind::Comma:
      // The && carries a stop request: once the left side returns false, the right side is not
      // run.
      return paths(*n.kids[0], path, cur, env, out) && paths(*n.kids[1], path, cur, env, out);
    case NodeKind::Optional:
    case NodeKind::Try:
      return guarded(
          n, [&](const auto& emit) { return paths(*n.kids[0], path, cur, env, emit); }, out,
          [&](const JqError& e) {
            // The handler reads the error, a value no path reaches.
            return n.kind != NodeKind::Try || n.kids.size() < 2 ||
                   paths(*n.kids[1], std::nullopt, e.payload, env, out);
          });
    case NodeKind::Alternative: {
      // The paths of the left side's truthy values, else those of the right side.
      bool any = false;
      // `path` is copied here because the right side may still need it. An error on the left ends
      // that side quietly, and paths already emitted stand. On {"a":null,"b":1}, .a // .b finds
      // nothing truthy on the left and emits ["b"]; the right side's values are not tested for
      // truth.
      const bool go_on = guarded(
          n, [&](const auto& emit) { return paths(*n.kids[0], path, cur, env, emit); },
          [&](Path p, value v) {
            if (!jq::truthy(v)) return true;
            any = true;
            return out(std::move(p), std::move(v));
          },
          [](const JqError&) { return true; });
      if (any) return go_on;
      return paths(*n.kids[1], std::move(path), cur, env, out);
    }
    case NodeKind::If: return if_paths(n, 0, path, cur, env, out);
    case NodeKind::Bind:
      // Leaving the switch leads to computed_paths, so the whole expression is evaluated for its
      // values alone.
      if (n.kids.size() > 3) break;  // ?// alternatives: by the values they compute
      // Only the bound source is evaluated by value. The body starts again from the same `path`
      // and `cur`, so . as $x | .a still has the path ["a"].
      return eval(*n.kids[0], cur, env, [&](value v) {
        if (n.kids.size() > 2) {
          return destructure(*n.kids[2], v, cur, env, env, [&](const EnvPtr& scope) {
            return paths(*n.kids[1], path, cur, scope, out);
          });
        }
        return paths(*n.kids[1], path, cur, bind_variable(env, n.name, std::move(v)), out);
      });
    case NodeKind::Label: {
      // A fresh number for each entry tells apart labels of the same name that are active
      // together, as in a recursive function. The "*label*" prefix cannot clash with a jq
      // variable, whose name cannot contain an asterisk.
      const std::uint64_t id = ++labels_;
      const EnvPtr scope =
          bind_variable(env, "*label*" + n.name, value(static_cast<std::uint64_t>(id)));
      try {
        return paths(*n.kids[0], std::move(path), cur, scope, out);
      } catch (const BreakSignal& b) {
        // A break meant for an outer label must travel on. One meant for this label ends only its
        // body, so true is returned and the surrounding expression continues.
        if (b.label != id) throw;
        return true;
      }
    }
    case NodeKind::Call: return call_paths(n, std::move(path), cur, env, out);
    case NodeKind::Definition:
      return paths(*n.kids[1], std::move(path), cur, bind_function(env, n), out);
    default: break;
  }
  return computed_paths(n, path, cur, env, out);
}

// Evaluates `n` as an ordinary filter and decides for each output whether the path survives. At
// path ["a"] with current value 1, an output of 1 keeps ["a"], while 2 goes out without a path,
// and a later .b on it throws.
bool Interpreter::computed_paths(const Node& n, const Path& path, const value& cur,
                                 const EnvPtr& env, const PathEmit& out) {
  return eval(n, cur, env, [&](value v) {
    if (path && still_at_path(v, cur)) return out(path, std::move(v));
    return out(std::nullopt, std::move(v));
  });
}

// Kids alternate condition and branch from `k` on, with the else branch last. With three kids, a
// false kids[0] moves `k` to 2, where k + 1 reaches the size and kids.back() is taken. The node
// must therefore hold an else branch, or the last then branch would be run in its place. A
// condition with several outputs runs a branch for each of them.
bool Interpreter::if_paths(const Node& n, std::size_t k, const Path& path, const value& cur,
                           const EnvPtr& env, const PathEmit& out) {
  if (k + 1 >= n.kids.size()) return paths(*n.kids.back(), path, cur, env, out);
  return eval(*n.kids[k], cur, env, [&](value c) {
    if (jq::truthy(c)) return paths(*n.kids[k + 1], path, cur, env, out);
    return if_paths(n, k + 2, path, cur, env, out);
  });
}

// Emits a value before its children, depth first: [[1]] gives [], [0] and [0,0]. Update code sees
// parents before what they contain.
bool Interpreter::recurse_paths(Path path, const value& v, const PathEmit& out) {
  step();
  Depth depth(*this);
  // Below a computed value `..` reaches nothing: its `.[]?` fails, and quietly.
  if (!path) return out(std::nullopt, v);
  if (!out(path, v)) return false;
  if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      Path q = path;
      q->emplace_back(static_cast<std::int64_t>(i));
      if (!recurse_paths(std::move(q), (*a)[i], out)) return false;
    }
  } else if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      Path q = path;
      q->emplace_back(m.key());
      if (!recurse_paths(std::move(q), m.value(), out)) return false;
    }
  }
  return true;
}

// Starts from an engaged, empty path, which stands for the input itself. Paths keep the order of
// emission and duplicates stay, so (.a,.a) |= .+1 on {"a":1} gives 3. One output without a path
// fails the whole collection.
std::vector<array> Interpreter::all_paths(const Node& n, const value& in, const EnvPtr& env) {
  std::vector<array> found;
  paths(n, array(), in, env, [&](Path p, value v) {
    if (!p) throw invalid_path_result(v);
    found.push_back(std::move(*p));
    return true;
  });
  return found;
}

// Returns a reference into `root`, to a shared null, or into `held` once a slice was crossed,
// since a slice is a new array with no place in `root`. The caller must use the result before
// changing `root` or reusing `held`.
const value& value_at(const value& root, const array& path, value& held) {
  static const value null_value;
  const value* cur = &root;
  for (const auto& key : path) {
    // Whatever keys remain, null leads to null: ["a","b",0] on {"a":null} is null, and the kinds
    // of the later keys are not checked.
    if (cur->is_null()) return null_value;
    if (const auto* slice = key.if_object()) {
      auto bound = [&](const char* name) {
        auto it = slice->find(name);
        return it == slice->end() ? value(nullptr) : it->value();
      };
      held = Interpreter::slice_value(*cur, bound("start"), bound("end"));
      cur = &held;
      continue;
    }
    cur = &Interpreter::element(*cur, key);
  }
  return *cur;
}

// Returns a copy, which is needed because the reference from value_at may point into the local
// `held`.
value get_path(const value& root, const array& path) {
  value held;
  return value_at(root, path, held);
}

// The [start, end) positions a slice key {"start", "end"} names in an array of `size` elements.
std::pair<std::int64_t, std::int64_t> slice_bounds(const object& key, std::int64_t size) {
  auto bound = [&](const char* name) {
    auto it = key.find(name);
    return it == key.end() ? value(nullptr) : it->value();
  };
  const auto [start, end] =
      Interpreter::slice_bounds(static_cast<std::size_t>(size), bound("start"), bound("end"));
  return {static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)};
}

namespace {

// A slice is set in an array, or in null as an empty one.
void reject_slice_update(const value& root) {
  if (root.is_string()) throw type_error("Cannot update string slices");
  if (!root.is_null() && !root.is_array()) {
    throw type_error(fmt::format("Cannot update field at object index of {}", jq::type_name(root)));
  }
}

}  // namespace

// Builds a new value with `v` at path[k..] and leaves `root` as it was, copying the containers
// along the way. Null becomes whichever container the key calls for: setting ["a",1] to 5 on null
// makes an object, then an array resized to two elements, giving {"a":[null,5]}.
value set_path(const value& root, const array& path, std::size_t k, const value& v) {
  if (k == path.size()) return v;
  const value& key = path[k];
  if (key.is_string()) {
    if (!root.is_null() && !root.is_object()) {
      throw type_error(fmt::format("Cannot index {} with string \"{}\"", jq::type_name(root),
                                   std::string_view(key.get_string())));
    }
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
    // Checked before the conversion to an integer index, which has no meaningful position for NaN.
    if (key.is_double() && std::isnan(key.get_double())) {
      throw type_error("Cannot set array element at NaN index");
    }
    array a = root.is_array() ? root.get_array() : array();
    std::int64_t i = jq::index_of_number(key);
    // Negative indices count from the end: with three elements -1 becomes 2, while -4 becomes -1
    // and is refused. Unlike a read, a write cannot pass over a missing position.
    if (i < 0) i += static_cast<std::int64_t>(a.size());
    if (i < 0) throw type_error("Out of bounds negative array index");
    if (i > 10'000'000) throw type_error("Array index too large");
    if (static_cast<std::size_t>(i) >= a.size()) a.resize(static_cast<std::size_t>(i) + 1);
    a[static_cast<std::size_t>(i)] = set_path(a[static_cast<std::size_t>(i)], path, k + 1, v);
    return a;
  }
  if (key.is_object()) {
    reject_slice_update(root);
    array a = root.is_array() ? root.get_array() : array();
    const auto& o = key.get_object();
    std::int64_t size = static_cast<std::int64_t>(a.size());
    const auto [x, y] = slice_bounds(o, size);
    // The rest of the path applies inside the slice, so its indices are relative to the slice's
    // start. Replacing 1:3 of [0,1,2,3] with [9] joins [0], [9] and [3]; the array may shrink or
    // grow.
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

// Does the work of set_path in place, without copying the containers that string and number keys
// pass through. An error deeper down can leave `root` partly changed, for example a null already
// turned into an object, so callers should work on a value they can discard.
void update_path(value& root, const array& path, std::size_t k, value v) {
  if (k == path.size()) {
    root = std::move(v);
    return;
  }
  const value& key = path[k];
  if (key.is_string()) {
    if (root.is_null()) root = object(built_storage());
    if (!root.is_object()) {
      throw type_error(fmt::format("Cannot index {} with string \"{}\"", jq::type_name(root),
                                   std::string_view(key.get_string())));
    }
    // operator[] inserts a null for a missing key, and the recursion then fills it or turns it
    // into a container.
    update_path(root.get_object()[key.get_string()], path, k + 1, std::move(v));
    return;
  }
  if (key.is_number()) {
    if (root.is_null()) root = array(built_storage());
    if (!root.is_array()) {
      throw type_error(fmt::format("Cannot index {} with number", jq::type_name(root)));
    }
    auto& a = root.get_array();
    const double d = jq::as_double(key);
    if (std::isnan(d)) throw type_error("Cannot set array element at NaN index");
    // Rounds down, so 1.7 names position 1 and -0.5 the last element. The clamp keeps the cast
    // within the 64-bit range: an infinite index becomes a huge one and fails the limit below.
    std::int64_t i = static_cast<std::int64_t>(std::max(std::min(std::floor(d), 9e18), -9e18));
    if (i < 0) i += static_cast<std::int64_t>(a.size());
    if (i < 0) throw type_error("Out of bounds negative array index");
    if (i > 10'000'000) throw type_error("Array index too large");
    if (static_cast<std::size_t>(i) >= a.size()) {
      // The growth is charged before the resize allocates it. Writing index 4 in a two-element
      // array charges for 4 + 1 - 2 = 3 elements; the new places hold null.
      charge_bytes((static_cast<std::uint64_t>(i) + 1 - a.size()) * element_bytes);
      a.resize(static_cast<std::size_t>(i) + 1);
    }
    update_path(a[static_cast<std::size_t>(i)], path, k + 1, std::move(v));
    return;
  }
  // Slices end up here, where the array is rebuilt, and so do keys of other kinds, for which
  // set_path throws.
  root = set_path(root, path, k, v);
}

// Returns a copy of `root` without the element at path[k..]. Requires k < path.size(), because
// path[k] is read unchecked; delete_paths handles the empty path itself. Deleting below null or at
// a missing key or position changes nothing, but a key of the wrong kind for its container throws.
value delete_path(const value& root, const array& path, std::size_t k) {
  if (root.is_null()) return nullptr;
  const value& key = path[k];
  const bool last = k + 1 == path.size();
  if (key.is_string()) {
    if (!root.is_object()) {
      throw type_error(fmt::format("Cannot delete field at object index of {}", jq::type_name(root)));
    }
    object o = root.get_object();
    auto it = o.find(key.get_string());
    if (it == o.end()) return o;
    if (last) {
      // stable_erase keeps the order of the remaining members; plain erase would move the last
      // member into the gap.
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
    std::int64_t i = jq::index_of_number(key);
    if (i < 0) i += static_cast<std::int64_t>(a.size());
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
      array out(a.begin(), a.begin() + x);
      out.insert(out.end(), a.begin() + y, a.end());
      return out;
    }
    // Deletes within the slice and joins the three parts again: [{"start":1,"end":3},0] on
    // [0,1,2,3] turns [1,2] into [2], giving [0,2,3]. An array passed in comes back as an array,
    // so get_array below holds.
    value inner = delete_path(array(a.begin() + x, a.begin() + y), path, k + 1);
    array out(a.begin(), a.begin() + x);
    for (const auto& e : inner.get_array()) out.push_back(e);
    out.insert(out.end(), a.begin() + y, a.end());
    return out;
  }
  throw type_error(fmt::format("Cannot delete field at index of {}", jq::type_name(root)));
}

namespace {

// The path with each index that reaches an element of an array in root written as that
// element's position (a negative one counted from the end, a fraction rounded down), so that
// .[-1], .[2] and .[2.5] of three elements name one element, and ordering the paths orders the
// elements. Past a step that reaches nothing, or a slice, the rest stays as written.
void resolve_indices(const value& root, array& path) {
  const value* cur = &root;
  for (auto& key : path) {
    const value* next = nullptr;
    if (const auto* a = cur->if_array(); a && key.is_number()) {
      const double size = static_cast<double>(a->size());
      double at = std::floor(jq::as_double(key));
      if (at < 0) at += size;
      // NaN fails both comparisons, so it is never cast and the path stays as written from there
      // on.
      if (at >= 0 && at < size) {
        key = static_cast<std::int64_t>(at);
        next = &(*a)[static_cast<std::size_t>(at)];
      }
    } else if (const auto* o = cur->if_object(); o && key.is_string()) {
      auto it = o->find(key.get_string());
      if (it != o->end()) next = &it->value();
    }
    if (!next) return;
    cur = next;
  }
}

}  // namespace

// All indices are resolved against the untouched root before the first deletion, since a negative
// index would name another element once the array shrinks. For [10,20,30], the paths [-1] and [2]
// both become [2], and only 30 is removed.
value delete_paths(value root, std::vector<array> paths) {
  for (auto& p : paths) resolve_indices(root, p);
  // Longest and last paths first, so that deleting one does not shift the others; a path named
  // twice is deleted once.
  std::sort(paths.begin(), paths.end(), [](const array& a, const array& b) {
    return jq::compare(value(a), value(b)) > 0;
  });
  // std::unique drops only equal neighbours, so it depends on the sort above.
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const array& a, const array& b) {
                            return jq::compare(value(a), value(b)) == 0;
                          }),
              paths.end());
  for (const auto& p : paths) {
    // The empty path names the root, so the result is null. It sorts last, after the other
    // deletions have run.
    if (p.empty()) return nullptr;
    root = delete_path(root, p, 0);
  }
  return root;
}


// Runs the assignment operators. |= runs the right side on each value found and emits one result;
// the others evaluate the right side on the whole input and emit one result per output, so .a =
// (1,2) emits two.
bool Interpreter::assign(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  const Node& lhs = *n.kids[0];
  const Node& rhs = *n.kids[1];
  if (n.name == "|=") {
    // One copy of the input, updated in place path by path.
    value result(in, storage_);
    std::vector<array> to_delete;
    value held;
    // Paths come from the original input, but values are read from `result`, so a later path sees
    // earlier updates. Only the first output of the right side counts.
    for (const auto& p : all_paths(lhs, in, env)) {
      auto next = first_of(rhs, value_at(result, p, held), env);
      if (next) {
        update_path(result, p, 0, std::move(*next));
      } else {
        // Deletion waits until the loop is over, as removing an element now would shift the
        // positions that later paths name. On [1,2,3], .[] |= select(. > 1) collects [0] and ends
        // with [2,3].
        to_delete.push_back(p);
      }
    }
    if (!to_delete.empty()) result = delete_paths(std::move(result), std::move(to_delete));
    return out(std::move(result));
  }
  return eval(rhs, in, env, [&](value v) {
    value result(in, storage_);
    value held;
    for (const auto& p : all_paths(lhs, in, env)) {
      if (n.name == "=") {
        update_path(result, p, 0, v);
      } else if (n.name == "//=") {
        const value& cur = value_at(result, p, held);
        // value(cur) copies first, because `cur` may refer into the very `result` that update_path
        // changes.
        update_path(result, p, 0, jq::truthy(cur) ? value(cur) : v);
      } else {
        // Dropping the final "=" leaves the arithmetic operator: "+=" becomes "+".
        const std::string op = n.name.substr(0, n.name.size() - 1);
        update_path(result, p, 0, binary(op, value_at(result, p, held), v));
      }
    }
    return out(std::move(result));
  });
}


}  // namespace corvane::jq
