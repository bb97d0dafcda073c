// Path builtins: the paths of a path expression or of every value below the input, and reading,
// setting and deleting the values at given paths.

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

const array& path_argument(const value& p) {
  if (!p.is_array()) throw type_error("Path must be specified as an array");
  return p.get_array();
}

bool path_native(const CallSite& c) {
  return c.ip.paths(c.arg(0), array(), c.in, c.env, [&](Path p, value v) {
    if (!p) throw invalid_path_result(v);
    return c.out(std::move(*p));
  });
}

// Every path below the input (not the empty one), the leaves' only with leaf_paths.
template <bool Leaves>
bool all_paths_native(const CallSite& c) {
  return c.ip.recurse_paths(array(), c.in, [&](Path p, value v) {
    if (!p || p->empty()) return true;
    if (Leaves && (v.is_array() || v.is_object())) return true;
    return c.out(std::move(*p));
  });
}

// paths(f): the paths of the values below the input for which f gives a truthy first output.
bool paths_where_native(const CallSite& c) {
  return c.ip.recurse_paths(array(), c.in, [&](Path p, value v) {
    if (!p || p->empty()) return true;
    bool keep = false;
    c.ip.eval(c.arg(0), v, c.env, [&](value x) {
      keep = jq::truthy(x);
      return !keep;
    });
    return !keep || c.out(std::move(*p));
  });
}

bool getpath_native(const CallSite& c) {
  return c.each(0, [&](value p) { return c.out(get_path(c.in, path_argument(p))); });
}

// getpath(p) as a path expression: the input's path with p added.
bool getpath_path(const PathSite& s) {
  return s.each(0, [&](value p) {
    const array& steps = path_argument(p);
    if (!s.path) throw invalid_path_step(s.cur, &p);
    Path longer = s.path;
    for (const auto& step : steps) longer->push_back(step);
    return s.out(std::move(longer), get_path(s.cur, steps));
  });
}

bool setpath_native(const CallSite& c) {
  return c.each(1, [&](value v) {
    return c.each(0, [&](value p) { return c.out(set_path(c.in, path_argument(p), 0, v)); });
  });
}

bool delpaths_native(const CallSite& c) {
  return c.each(0, [&](value ps) {
    if (!ps.is_array()) throw type_error("Paths must be specified as an array");
    std::vector<array> list;
    for (const auto& p : ps.get_array()) list.push_back(path_argument(p));
    return c.out(delete_paths(c.in, std::move(list)));
  });
}

bool del_native(const CallSite& c) {
  return c.out(delete_paths(c.in, c.ip.all_paths(c.arg(0), c.in, c.env)));
}

constexpr NativeEntry entries[] = {
    {"path", 1, path_native},
    {"paths", 0, all_paths_native<false>},
    {"leaf_paths", 0, all_paths_native<true>},
    {"paths", 1, paths_where_native},
    {"getpath", 1, getpath_native, getpath_path},
    {"setpath", 2, setpath_native},
    {"delpaths", 1, delpaths_native},
    {"del", 1, del_native},
};

}  // namespace

std::span<const NativeEntry> path_natives() { return entries; }

}  // namespace corvane::jq
