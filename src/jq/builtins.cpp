// The builtin functions.

#include "jq/interpreter.hpp"
#include "jq/natives.hpp"
#include <ctime>
#include "core/json_read.hpp"
#include "core/unicode_text.hpp"

namespace corvane::jq {

bool Interpreter::call(const Node& n, const value& in, const EnvPtr& env, const Emit& out) {
  const std::string& name = n.name;
  const std::size_t arity = n.kids.size();
  if (const Env* fn = find_function(env, name, arity)) return call_user(*fn, n, in, env, out);
  if (const Env* c = find_closure(env, name, arity)) return eval(*c->arg, in, c->arg_env, out);
  if (Native native = find_native(name, arity)) return native(CallSite{*this, n, in, env, out});
  auto arg = [&](std::size_t k) -> const Node& { return *n.kids[k]; };
  // Calls the body once per value of the argument (cartesian for several).
  auto each = [&](std::size_t k, const Emit& body) {
    return eval(arg(k), in, env, body);
  };

  if (arity == 0) {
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
          return out(in.get_int64() < 0 ? jq::subtract_numbers(value(0), in) : in);
        }
        if (in.is_uint64()) return out(in);
        return out(std::fabs(in.get_double()));
      }
      if (in.is_string()) return out(static_cast<std::int64_t>(code_point_count(in.get_string())));
      if (in.is_array()) return out(static_cast<std::int64_t>(in.get_array().size()));
      return out(static_cast<std::int64_t>(in.get_object().size()));
    }
    if (name == "utf8bytelength") {
      if (!in.is_string()) throw type_error(describe(in) + " only strings have UTF-8 byte length");
      return out(static_cast<std::int64_t>(in.get_string().size()));
    }
    if (name == "keys" || name == "keys_unsorted") return out(keys_of(in, name == "keys"));
    if (name == "values") return in.is_null() ? true : out(in);
    if (name == "add") {
      value acc = nullptr;
      iterate(in, [&](value v) {
        acc = plus(acc, v);
        return true;
      });
      return out(std::move(acc));
    }
    if (name == "any" || name == "all") {
      const bool is_any = name == "any";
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
    if (name == "flatten") return out(flatten(need_array(in, "flatten"), 1e9));
    if (name == "floor" || name == "ceil" || name == "round" || name == "sqrt" || name == "fabs" ||
        name == "abs") {
      if (!in.is_number()) throw type_error(describe(in) + " number required");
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
    if (name == "tostring") return out(in.is_string() ? in : value(jq_text(in), built_storage()));
    if (name == "tonumber") return out(to_number(in));
    if (name == "tojson") return out(value(jq_text(in), built_storage()));
    if (name == "fromjson") {
      // jq reads nan (and NaN) as a number.
      if (in.is_string() && (in.get_string() == "nan" || in.get_string() == "NaN" ||
                             in.get_string() == "-nan" || in.get_string() == "-NaN")) {
        return out(std::nan(""));
      }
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
      if (name != "rtrim") while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
      if (name != "ltrim") while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
      return out(value(s.substr(b, e - b)));
    }
    if (name == "type") return out(value(jq::type_name(in)));
    if (name == "reverse") {
      if (in.is_null()) return out(array());
      if (in.is_string()) {
        std::string s(in.get_string());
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
            if (it != o->end() && jq::truthy(it->value())) {
              key = it->value();
              break;
            }
          }
          for (const char* k : {"value", "v", "Value", "V"}) {
            auto it = o->find(k);
            if (it != o->end()) {
              v = it->value();
              break;
            }
          }
        }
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
        if (p.empty()) return true;
        if (leaves && (v.is_array() || v.is_object())) return true;
        return out(std::move(p));
      });
    }
    if (name == "first" || name == "last") {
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
        r.emplace_back(static_cast<std::int64_t>(cp ? cp->value : 0xFFFD));
        pos += cp ? cp->length : 1;
      }
      return out(std::move(r));
    }
    if (name == "implode") {
      std::string s;
      if (!in.is_array()) throw type_error("implode input must be an array");
      for (const auto& v : in.get_array()) {
        if (!v.is_number() || (v.is_double() && std::isnan(v.get_double()))) {
          throw type_error((v.is_number() ? std::string("number (null)") : describe(v)) +
                           " can't be imploded, unicode codepoint needs to be numeric");
        }
        const double d = jq::as_double(v);
        auto cp = d < 0 || d > 0x10FFFF ? 0xFFFDu : static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
        if (cp < 0x80) {
          s += static_cast<char>(cp);
        } else if (cp < 0x800) {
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
    if (name == "arrays") return !in.is_array() || out(in);
    if (name == "objects") return !in.is_object() || out(in);
    if (name == "iterables") return !(in.is_array() || in.is_object()) || out(in);
    if (name == "scalars") return (in.is_array() || in.is_object()) || out(in);
    if (name == "strings") return !in.is_string() || out(in);
    if (name == "numbers") return !in.is_number() || out(in);
    if (name == "booleans") return !in.is_bool() || out(in);
    if (name == "nulls") return !in.is_null() || out(in);
    // error(null) raises nothing: like jq, it backtracks as empty does.
    if (name == "error") return in.is_null() ? true : throw JqError{in};
    if (name == "input") throw type_error("No more inputs");
    if (name == "inputs") return true;
    if (name == "now") {
      return out(std::chrono::duration<double>(jq_now().time_since_epoch()).count());
    }
    if (name == "env") return out(object());
    if (name == "debug" || name == "stderr") return out(in);
    if (name == "input_line_number") return out(0);
    if (name == "halt") return true;
    if (name == "transpose") {
      const auto& a = need_array(in, "transpose");
      std::size_t width = 0;
      for (const auto& row : a) width = std::max(width, need_array(row, "transpose").size());
      array r;
      for (std::size_t c = 0; c < width; ++c) {
        array col;
        for (const auto& row : a) {
          const auto& ra = row.get_array();
          col.push_back(c < ra.size() ? ra[c] : value(nullptr));
        }
        r.emplace_back(std::move(col));
      }
      return out(std::move(r));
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
        const value& container = name == "has" ? in : k;
        const value& key = name == "has" ? k : in;
        if (container.is_object() && key.is_string()) {
          return out(container.get_object().contains(key.get_string()));
        }
        if (container.is_array() && key.is_number()) {
          const double i = jq::as_double(key);
          return out(i >= 0 && i < static_cast<double>(container.get_array().size()));
        }
        throw type_error(fmt::format("Cannot check whether {} has a {} key",
                                     jq::type_name(container), jq::type_name(key)));
      });
    }
    if (name == "contains") return each(0, [&](value b) { return out(contains(in, b)); });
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
        boost::json::string r(built_storage());
        bool first = true;
        for (const auto& v : need_array(in, "iterate over")) {
          if (!first) {
            if (!sep.is_string()) throw type_error(describe(sep) + " cannot be added to a string");
            r += std::string_view(sep.get_string());
          }
          first = false;
          if (v.is_null()) continue;
          if (v.is_string()) r += std::string_view(v.get_string());
          else if (v.is_number()) r += jq::number_text(v);
          else if (v.is_bool()) r += v.get_bool() ? "true" : "false";
          else throw type_error(fmt::format("{} and {} cannot be added", describe(value(r)), describe(v)));
        }
        return out(value(std::move(r)));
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
      return !last || out(std::move(*last));
    }
    if (name == "nth") {
      return each(0, [&](value i) { return out(index_value(in, i)); });
    }
    if (name == "isempty") return out(!first_of(arg(0), in, env).has_value());
    if (name == "error") {
      return each(0, [&](value v) -> bool {
        if (v.is_null()) return true;
        throw JqError{std::move(v)};
      });
    }
    if (name == "getpath") {
      return each(0, [&](value p) {
        if (!p.is_array()) throw type_error("Path must be specified as an array");
        value got;
        try {
          got = get_path(in, p.get_array());
        } catch (JqError&) {
          got = nullptr;
        }
        return out(std::move(got));
      });
    }
    if (name == "delpaths") {
      return each(0, [&](value ps) {
        std::vector<array> list;
        if (!ps.is_array()) throw type_error("Paths must be specified as an array");
        for (const auto& p : ps.get_array()) {
          if (!p.is_array()) throw type_error("Path must be specified as an array");
          list.push_back(p.get_array());
        }
        return out(delete_paths(in, std::move(list)));
      });
    }
    if (name == "del") {
      std::vector<array> list;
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
      std::function<bool(const value&)> go = [&](const value& v) -> bool {
        step();
        if (!out(v)) return false;
        return eval(arg(0), v, env, [&](value next) { return go(next); });
      };
      return go(in);
    }
    if (name == "repeat") {
      std::function<bool(const value&)> go = [&](const value& v) -> bool {
        step();
        if (!out(v)) return false;
        return eval(arg(0), v, env, [&](value next) { return go(next); });
      };
      return go(in);
    }
    if (name == "walk") {
      std::function<bool(const value&, const Emit&)> go = [&](const value& v, const Emit& k) -> bool {
        step();
        value rebuilt = v;
        if (const auto* a = v.if_array()) {
          array r;
          for (const auto& e : *a) {
            go(e, [&](value x) {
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
          if (name == "min_by" ? c < 0 : c >= 0) best = i;
        }
        return out(keyed[best].second);
      }
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        return jq::compare(x.first, y.first) < 0;
      });
      array r;
      if (name == "sort_by") {
        for (auto& [k, v] : keyed) r.push_back(std::move(v));
      } else if (name == "unique_by") {
        const value* prev = nullptr;
        for (auto& [k, v] : keyed) {
          if (!prev || jq::compare(*prev, k) != 0) r.push_back(v);
          prev = &k;
        }
      } else {
        const value* prev = nullptr;
        for (auto& [k, v] : keyed) {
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
            for (auto p = s.find(t); p != std::string_view::npos; p = s.find(t, p + 1)) {
              found.emplace_back(static_cast<std::int64_t>(code_point_count(s.substr(0, p))));
            }
          }
        } else if (in.is_array()) {
          const auto& a = in.get_array();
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
        if (n2 == 0) return true;
        double taken = 0;
        bool go_on = true;
        eval(arg(1), in, env, [&](value v) {
          go_on = out(std::move(v));
          return go_on && ++taken < n2;
        });
        return go_on;
      });
    }
    if (name == "nth") {
      return each(0, [&](value i) {
        const double at = jq::as_double(i);
        if (at < 0) throw type_error("nth doesn't support negative indices");
        double k = 0;
        std::optional<value> got;
        eval(arg(1), in, env, [&](value v) {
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
          return false;
        });
        if (name == "while") {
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
      auto rx = make_regex(first_of(arg(0), in, env).value_or(value(nullptr)), flags);
      std::string s = need_string(in, name);
      return out(value(replace_matches(rx, s, name == "gsub", [&](object captures) {
        auto repl = first_of(arg(1), value(std::move(captures)), env);
        if (!repl || !repl->is_string()) throw type_error("sub replacement must be a string");
        return std::string(repl->get_string());
      })));
    });
  }
  if (const Env* fn = find_function(prelude_env(), name, arity)) return call_user(*fn, n, in, env, out);
  throw Abort{fmt::format("{}/{} is not defined", name, arity)};
}


}  // namespace corvane::jq
