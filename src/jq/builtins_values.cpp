// Builtins of values as a whole: constants, types and the type selectors, lengths, conversions
// to and from text, keys, entries and containment, and what a filter sees of its surroundings
// (inputs, the environment, debug messages).

#include "jq/natives.hpp"

#include "core/json_read.hpp"
#include "jq/json_text.hpp"

namespace corvane::jq {

namespace {

bool null_native(const CallSite& c) { return c.out(nullptr); }
bool true_native(const CallSite& c) { return c.out(true); }
bool false_native(const CallSite& c) { return c.out(false); }
bool not_native(const CallSite& c) { return c.out(!jq::truthy(c.in)); }
bool type_native(const CallSite& c) { return c.out(value(jq::type_name(c.in))); }

// The type selectors hand on the inputs of their type (values: every input but null).
template <bool (*Keep)(const value&)>
bool selector(const CallSite& c) {
  return !Keep(c.in) || c.out(c.in);
}
bool is_array(const value& v) { return v.is_array(); }
bool is_object(const value& v) { return v.is_object(); }
bool is_iterable(const value& v) { return v.is_array() || v.is_object(); }
bool is_scalar(const value& v) { return !is_iterable(v); }
bool is_string(const value& v) { return v.is_string(); }
bool is_number(const value& v) { return v.is_number(); }
bool is_boolean(const value& v) { return v.is_bool(); }
bool is_null(const value& v) { return v.is_null(); }
bool is_value(const value& v) { return !v.is_null(); }

bool length_native(const CallSite& c) {
  const value& in = c.in;
  switch (in.kind()) {
    case boost::json::kind::null: return c.out(0);
    case boost::json::kind::bool_: throw type_error(describe(in) + " has no length");
    case boost::json::kind::int64:
      return c.out(in.get_int64() < 0 ? jq::subtract_numbers(value(0), in) : in);
    case boost::json::kind::uint64: return c.out(in);
    case boost::json::kind::double_: return c.out(std::fabs(in.get_double()));
    case boost::json::kind::string:
      return c.out(static_cast<std::int64_t>(code_point_count(in.get_string())));
    case boost::json::kind::array: return c.out(static_cast<std::int64_t>(in.get_array().size()));
    case boost::json::kind::object: return c.out(static_cast<std::int64_t>(in.get_object().size()));
  }
  return true;
}

bool keys_native(const CallSite& c) { return c.out(keys_of(c.in, true)); }
bool keys_unsorted_native(const CallSite& c) { return c.out(keys_of(c.in, false)); }

bool tostring_native(const CallSite& c) {
  return c.out(c.in.is_string() ? c.in : value(jq_text(c.in), built_storage()));
}

bool tojson_native(const CallSite& c) { return c.out(value(jq_text(c.in), built_storage())); }

bool tonumber_native(const CallSite& c) {
  if (c.in.is_number()) return c.out(c.in);
  if (const auto* s = c.in.if_string()) {
    auto parsed = json::read_json(*s);
    if (parsed && parsed->is_number()) return c.out(std::move(*parsed));
    throw type_error(fmt::format("Cannot parse '{}' as JSON", std::string_view(*s)));
  }
  throw type_error(describe(c.in) + " cannot be parsed as a number");
}

bool fromjson_native(const CallSite& c) {
  const auto* s = c.in.if_string();
  if (!s) throw type_error(describe(c.in) + " only strings can be parsed");
  auto parsed = read_jq_json(*s);
  if (!parsed) {
    throw type_error(fmt::format("{} (while parsing '{}')", parsed.error().message,
                                 std::string_view(*s)));
  }
  return c.out(std::move(*parsed));
}

bool to_entries_native(const CallSite& c) {
  array r;
  const value keys = keys_of(c.in, false);
  for (const auto& k : keys.get_array()) {
    r.emplace_back(object{{"key", k}, {"value", Interpreter::element(c.in, k)}});
  }
  return c.out(std::move(r));
}

// The first of the members an entry may name its key or value by.
const value* entry_member(const object& entry, std::initializer_list<const char*> names,
                          bool truthy_only) {
  for (const char* k : names) {
    auto it = entry.find(k);
    if (it != entry.end() && (!truthy_only || jq::truthy(it->value()))) return &it->value();
  }
  return nullptr;
}

value from_entries(const value& entries) {
  object r;
  Interpreter::iterate_borrowed(entries, [&](const value& e) {
    value key = nullptr;
    value v = nullptr;
    if (const auto* o = e.if_object()) {
      if (const value* k = entry_member(*o, {"key", "k", "name", "Name", "Key", "K"}, true)) key = *k;
      if (const value* x = entry_member(*o, {"value", "v", "Value", "V"}, false)) v = *x;
    }
    if (key.is_number()) key = value(jq::number_text(key));
    if (key.is_bool()) key = value(key.get_bool() ? "true" : "false");
    if (!key.is_string()) throw type_error("Cannot use " + describe(key) + " as object key");
    r[key.get_string()] = std::move(v);
    return true;
  });
  return r;
}

bool from_entries_native(const CallSite& c) { return c.out(from_entries(c.in)); }

// to_entries | map(f) | from_entries
bool with_entries_native(const CallSite& c) {
  array mapped;
  const value keys = keys_of(c.in, false);
  for (const auto& k : keys.get_array()) {
    const value entry = object{{"key", k}, {"value", Interpreter::element(c.in, k)}};
    c.ip.eval(c.arg(0), entry, c.env, [&](value x) {
      mapped.push_back(std::move(x));
      return true;
    });
  }
  return c.out(from_entries(mapped));
}

// .[] |= f: each value replaced by the first output of f, dropped when there is none.
bool map_values_native(const CallSite& c) {
  if (const auto* a = c.in.if_array()) {
    array r;
    for (const auto& v : *a) {
      if (auto x = c.ip.first_of(c.arg(0), v, c.env)) r.push_back(std::move(*x));
    }
    return c.out(std::move(r));
  }
  if (const auto* o = c.in.if_object()) {
    object r;
    for (const auto& m : *o) {
      if (auto x = c.ip.first_of(c.arg(0), m.value(), c.env)) r[m.key()] = std::move(*x);
    }
    return c.out(std::move(r));
  }
  throw type_error(fmt::format("Cannot iterate over {}", describe(c.in)));
}

// Applies f below every value first, then to the value itself: arrays take every output of their
// elements, objects the first of each member (map_values), dropping members that give none.
bool walk_native(const CallSite& c) {
  std::function<bool(const value&, const Emit&)> go = [&](const value& v, const Emit& k) -> bool {
    c.ip.step();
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
        std::optional<value> first;
        go(m.value(), [&](value x) {
          first = std::move(x);
          return false;
        });
        if (first) r[m.key()] = std::move(*first);
      }
      rebuilt = std::move(r);
    }
    return c.ip.eval(c.arg(0), rebuilt, c.env, k);
  };
  return go(c.in, c.out);
}

// has(k) and in(container): whether an object has a member or an array an index.
bool has_key(const value& container, const value& key) {
  if (container.is_object() && key.is_string()) return container.get_object().contains(key.get_string());
  if (container.is_array() && key.is_number()) {
    const double i = jq::as_double(key);
    return i >= 0 && i < static_cast<double>(container.get_array().size());
  }
  throw type_error(fmt::format("Cannot check whether {} has a {} key", jq::type_name(container),
                               jq::type_name(key)));
}

bool has_native(const CallSite& c) {
  return c.each(0, [&](value k) { return c.out(has_key(c.in, k)); });
}
bool in_native(const CallSite& c) {
  return c.each(0, [&](value container) { return c.out(has_key(container, c.in)); });
}

// jq's kinds of values for containment: true and false are kinds of their own.
int containment_kind(const value& v) {
  if (v.is_bool()) return v.get_bool() ? 100 : 101;
  if (v.is_number()) return 102;
  return static_cast<int>(v.kind());
}

// Whether b is contained in a: objects by their members, arrays when every element of b is in
// some element of a, strings as substrings, anything else by equality; values of different kinds
// inside them are simply not contained.
bool contained(const value& a, const value& b) {
  if (containment_kind(a) != containment_kind(b)) return false;
  if (a.is_object()) {
    for (const auto& m : b.get_object()) {
      auto it = a.get_object().find(m.key());
      if (it == a.get_object().end() || !contained(it->value(), m.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (const auto& x : b.get_array()) {
      bool found = false;
      for (const auto& y : a.get_array()) found = found || contained(y, x);
      if (!found) return false;
    }
    return true;
  }
  if (a.is_string()) {
    return std::string_view(a.get_string()).find(std::string_view(b.get_string())) !=
           std::string_view::npos;
  }
  return jq::compare(a, b) == 0;
}

bool contains_value(const value& a, const value& b) {
  if (containment_kind(a) != containment_kind(b)) {
    throw type_error(fmt::format("{} and {} cannot have their containment checked", describe(a),
                                 describe(b)));
  }
  return contained(a, b);
}

bool contains_native(const CallSite& c) {
  return c.each(0, [&](value b) { return c.out(contains_value(c.in, b)); });
}
bool inside_native(const CallSite& c) {
  return c.each(0, [&](value b) { return c.out(contains_value(b, c.in)); });
}

// What a filter sees of its surroundings: the one input it runs over, no environment (values
// from the process environment stay out of configured filters), and messages that go nowhere.
bool input_native(const CallSite&) { throw type_error("No more inputs"); }
bool inputs_native(const CallSite&) { return true; }
bool env_native(const CallSite& c) { return c.out(object()); }
bool passes_native(const CallSite& c) { return c.out(c.in); }
bool input_line_number_native(const CallSite& c) { return c.out(0); }
// halt ends the run with the outputs given so far; halt_error fails it with its input's text (the
// string itself, anything else as JSON). The exit code halt_error may name has no use here.
bool halt_native(const CallSite&) { throw Halt{}; }
bool halt_error_native(const CallSite& c) { throw Halt{Interpreter::as_text(c.in)}; }
bool halt_error_code_native(const CallSite& c) {
  return c.each(0, [&](value code) -> bool {
    if (!code.is_number()) throw type_error("halt_error/1: number required");
    return halt_error_native(c);
  });
}

bool builtins_native(const CallSite& c) {
  array r;
  for (const auto& [name, arity] : builtin_signatures()) r.emplace_back(fmt::format("{}/{}", name, arity));
  return c.out(std::move(r));
}

constexpr NativeEntry entries[] = {
    {"null", 0, null_native},
    {"true", 0, true_native},
    {"false", 0, false_native},
    {"not", 0, not_native},
    {"type", 0, type_native},
    {"arrays", 0, selector<is_array>, keeps_input_path<selector<is_array>>},
    {"objects", 0, selector<is_object>, keeps_input_path<selector<is_object>>},
    {"iterables", 0, selector<is_iterable>, keeps_input_path<selector<is_iterable>>},
    {"scalars", 0, selector<is_scalar>, keeps_input_path<selector<is_scalar>>},
    {"strings", 0, selector<is_string>, keeps_input_path<selector<is_string>>},
    {"numbers", 0, selector<is_number>, keeps_input_path<selector<is_number>>},
    {"booleans", 0, selector<is_boolean>, keeps_input_path<selector<is_boolean>>},
    {"nulls", 0, selector<is_null>, keeps_input_path<selector<is_null>>},
    {"values", 0, selector<is_value>, keeps_input_path<selector<is_value>>},
    {"length", 0, length_native},
    {"keys", 0, keys_native},
    {"keys_unsorted", 0, keys_unsorted_native},
    {"tostring", 0, tostring_native},
    {"tojson", 0, tojson_native},
    {"tonumber", 0, tonumber_native},
    {"fromjson", 0, fromjson_native},
    {"to_entries", 0, to_entries_native},
    {"from_entries", 0, from_entries_native},
    {"with_entries", 1, with_entries_native},
    {"map_values", 1, map_values_native},
    {"walk", 1, walk_native},
    {"has", 1, has_native},
    {"in", 1, in_native},
    {"contains", 1, contains_native},
    {"inside", 1, inside_native},
    {"input", 0, input_native},
    {"inputs", 0, inputs_native},
    {"env", 0, env_native},
    {"debug", 0, passes_native, keeps_input_path<passes_native>},
    {"stderr", 0, passes_native, keeps_input_path<passes_native>},
    {"input_line_number", 0, input_line_number_native},
    {"halt", 0, halt_native},
    {"halt_error", 0, halt_error_native},
    {"halt_error", 1, halt_error_code_native},
    {"builtins", 0, builtins_native},
};

}  // namespace

std::span<const NativeEntry> value_natives() { return entries; }

}  // namespace corvane::jq
