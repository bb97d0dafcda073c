// Path expressions and the updates built on them: getpath, setpath, delpaths and assignments.

#include "jq/interpreter.hpp"


namespace corvane::jq {

bool Interpreter::paths(const Node& n, const value& root, array path, const value& cur, const EnvPtr& env,
           const PathEmit& out) {
  step();
  Depth depth(*this);
  switch (n.kind) {
    case NodeKind::Identity: return out(std::move(path), cur);
    case NodeKind::RecurseAll: return recurse_paths(std::move(path), cur, out);
    case NodeKind::Field:
      return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
        p.emplace_back(n.name);
        return out(std::move(p), index_value(v, value(n.name)));
      });
    case NodeKind::Index:
      return eval(*n.kids[1], root, env, [&](value key) {
        return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
          value got = index_value(v, key);
          // A negative index names the element it reaches: .[-1] of two elements is path [1].
          if (const auto* a = v.if_array(); a && key.is_number() && jq::as_double(key) < 0) {
            const double at = std::floor(jq::as_double(key)) + static_cast<double>(a->size());
            p.push_back(at >= 0 ? value(static_cast<std::int64_t>(at)) : key);
          } else {
            p.push_back(key);
          }
          return out(std::move(p), std::move(got));
        });
      });
    case NodeKind::Slice:
      return eval(*n.kids[2], root, env, [&](value to) {
        return eval(*n.kids[1], root, env, [&](value from) {
          return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
            value got = slice_value(v, from, to);
            p.emplace_back(object{{"start", from}, {"end", to}});
            return out(std::move(p), std::move(got));
          });
        });
      });
    case NodeKind::Iterate:
      return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
        if (const auto* a = v.if_array()) {
          for (std::size_t i = 0; i < a->size(); ++i) {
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
        if (v.is_null()) return true;
        throw type_error(fmt::format("Cannot iterate over {}", describe(v)));
      });
    case NodeKind::Pipe:
      return paths(*n.kids[0], root, path, cur, env, [&](array p, value v) {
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
        return paths(*n.kids[1], root, path, cur, bind_variable(env, n.name, std::move(v)), out);
      });
    case NodeKind::Literal:
      if (n.literal.is_null()) return out(std::move(path), nullptr);
      break;
    case NodeKind::Call: {
      const auto& name = n.name;
      const auto arity = n.kids.size();
      if (name == "empty" && arity == 0) return true;
      if (name == "select" && arity == 1) {
        return eval(*n.kids[0], cur, env, [&](value c) {
          return !jq::truthy(c) || out(path, cur);
        });
      }
      if (name == "recurse" && arity == 0) return recurse_paths(std::move(path), cur, out);
      if (name == "getpath" && arity == 1) {
        return eval(*n.kids[0], cur, env, [&](value p) {
          if (!p.is_array()) throw type_error("Path must be specified as an array");
          array q = path;
          for (const auto& e : p.get_array()) q.push_back(e);
          value got;
          try {
            got = get_path(cur, p.get_array());
          } catch (JqError&) {
            got = nullptr;
          }
          return out(std::move(q), std::move(got));
        });
      }
      if ((name == "first" || name == "last") && arity == 0) {
        Node idx;
        idx.kind = NodeKind::Index;
        auto lit = std::make_shared<Node>();
        lit->kind = NodeKind::Literal;
        lit->literal = name == "first" ? value(0) : value(-1);
        idx.kids = {std::make_shared<Node>(), lit};
        return paths(idx, root, std::move(path), cur, env, out);
      }
      if (const Env* fn = find_function(env, name, arity)) {
        return call_user_paths(*fn, n, root, std::move(path), cur, env, out);
      }
      if (const Env* c = find_closure(env, name, arity)) {
        return paths(*c->arg, root, std::move(path), cur, c->arg_env, out);
      }
      break;
    }
    case NodeKind::Definition: {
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
  throw type_error(fmt::format("Invalid path expression with result {}", brief(cur)));
}

bool Interpreter::if_paths(const Node& n, std::size_t k, const value& root, const array& path,
              const value& cur, const EnvPtr& env, const PathEmit& out) {
  if (k + 1 >= n.kids.size()) return paths(*n.kids.back(), root, path, cur, env, out);
  return eval(*n.kids[k], cur, env, [&](value c) {
    if (jq::truthy(c)) return paths(*n.kids[k + 1], root, path, cur, env, out);
    return if_paths(n, k + 2, root, path, cur, env, out);
  });
}

bool Interpreter::recurse_paths(array path, const value& v, const PathEmit& out) {
  step();
  Depth depth(*this);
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


value get_path(const value& root, const array& path) {
  value cur = root;
  for (const auto& key : path) {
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
        auto x = norm(from, 0);
        auto y = std::max(x, norm(to, size));
        cur = array(a->begin() + x, a->begin() + y);
        continue;
      }
      throw type_error("Cannot update field at object index of " + std::string(jq::type_name(cur)));
    }
    if (const auto* o = cur.if_object(); o && key.is_string()) {
      auto it = o->find(key.get_string());
      cur = it == o->end() ? value(nullptr) : it->value();
    } else if (const auto* a = cur.if_array(); a && key.is_number()) {
      std::int64_t i = static_cast<std::int64_t>(std::floor(jq::as_double(key)));
      if (i < 0) i += static_cast<std::int64_t>(a->size());
      cur = (i < 0 || i >= static_cast<std::int64_t>(a->size())) ? value(nullptr)
                                                                  : (*a)[static_cast<std::size_t>(i)];
    } else {
      throw type_error(fmt::format("Cannot index {} with {}", jq::type_name(cur),
                                   key.is_string() ? "string \"" + std::string(key.get_string()) + "\""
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
  return {x, std::max(x, bound("end", size))};
}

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
    array a = root.is_array() ? root.get_array() : array();
    std::int64_t i = static_cast<std::int64_t>(std::floor(jq::as_double(key)));
    if (i < 0) i += static_cast<std::int64_t>(a.size());
    if (i < 0) throw type_error("Out of bounds negative array index");
    if (i > 10'000'000) throw type_error("Array index too large");
    if (static_cast<std::size_t>(i) >= a.size()) a.resize(static_cast<std::size_t>(i) + 1);
    a[static_cast<std::size_t>(i)] = set_path(a[static_cast<std::size_t>(i)], path, k + 1, v);
    return a;
  }
  if (key.is_object()) {
    array a = root.is_array() ? root.get_array() : array();
    const auto& o = key.get_object();
    std::int64_t size = static_cast<std::int64_t>(a.size());
    const auto [x, y] = slice_bounds(o, size);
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

const value& path_ref(const value& root, const array& path) {
  static const value null_value;
  const value* cur = &root;
  for (const auto& key : path) {
    if (cur->is_null()) return null_value;
    if (key.is_object()) {
      // A slice: only get_path builds it.
      return null_value;
    }
    if (const auto* o = cur->if_object(); o && key.is_string()) {
      auto it = o->find(key.get_string());
      if (it == o->end()) return null_value;
      cur = &it->value();
    } else if (const auto* a = cur->if_array(); a && key.is_number()) {
      std::int64_t i = static_cast<std::int64_t>(std::floor(jq::as_double(key)));
      if (i < 0) i += static_cast<std::int64_t>(a->size());
      if (i < 0 || i >= static_cast<std::int64_t>(a->size())) return null_value;
      cur = &(*a)[static_cast<std::size_t>(i)];
    } else {
      throw type_error(fmt::format("Cannot index {} with {}", jq::type_name(*cur),
                                   key.is_string() ? "string \"" + std::string(key.get_string()) + "\""
                                                   : std::string(jq::type_name(key))));
    }
  }
  return *cur;
}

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
    std::int64_t i = static_cast<std::int64_t>(std::max(std::min(std::floor(d), 9e18), -9e18));
    if (i < 0) i += static_cast<std::int64_t>(a.size());
    if (i < 0) throw type_error("Out of bounds negative array index");
    if (i > 10'000'000) throw type_error("Array index too large");
    if (static_cast<std::size_t>(i) >= a.size()) {
      charge_bytes((static_cast<std::uint64_t>(i) + 1 - a.size()) * element_bytes);
      a.resize(static_cast<std::size_t>(i) + 1);
    }
    update_path(a[static_cast<std::size_t>(i)], path, k + 1, std::move(v));
    return;
  }
  root = set_path(root, path, k, v);
}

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
    value inner = delete_path(array(a.begin() + x, a.begin() + y), path, k + 1);
    array out(a.begin(), a.begin() + x);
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
    if (p.empty()) return nullptr;
    root = delete_path(root, p, 0);
  }
  return root;
}


bool Interpreter::assign(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  const Node& lhs = *n.kids[0];
  const Node& rhs = *n.kids[1];
  auto all_paths = [&]() {
    std::vector<array> found;
    paths(lhs, in, array(), in, env, [&](array p, value) {
      found.push_back(std::move(p));
      return true;
    });
    return found;
  };
  if (n.name == "|=") {
    // One copy of the input, updated in place path by path.
    value result(in, storage_);
    std::vector<array> to_delete;
    for (const auto& p : all_paths()) {
      auto next = first_of(rhs, path_ref(result, p), env);
      if (next) {
        update_path(result, p, 0, std::move(*next));
      } else {
        to_delete.push_back(p);
      }
    }
    if (!to_delete.empty()) result = delete_paths(std::move(result), std::move(to_delete));
    return out(std::move(result));
  }
  return eval(rhs, in, env, [&](value v) {
    value result(in, storage_);
    for (const auto& p : all_paths()) {
      if (n.name == "=") {
        update_path(result, p, 0, v);
      } else if (n.name == "//=") {
        const value& cur = path_ref(result, p);
        update_path(result, p, 0, jq::truthy(cur) ? value(cur) : v);
      } else {
        const std::string op = n.name.substr(0, n.name.size() - 1);
        update_path(result, p, 0, binary(op, path_ref(result, p), v));
      }
    }
    return out(std::move(result));
  });
}


}  // namespace corvane::jq
