/*
 * Checks JSON values against a JSON Schema and reports violations as messages with the location of
 * the offending value. Compiling stores the schema, then walks it once to resolve references and
 * build regular expressions, keyed by the address of the schema value they belong to. Validation
 * walks schema and instance together and looks those results up by the same addresses, so the
 * stored schema must neither move nor change after compiling. The walk itself changes no shared
 * state; it appends to a list the caller passes in. Violations can finally be turned into a
 * sorted, limited list of texts.
 */
#include "validation/schema_validator.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "core/json_paths.hpp"
#include "core/json_write.hpp"

namespace corvane::validation {

namespace bj = boost::json;

// Both maps point into `document`, and the targets in `refs` do too, so editing or reassigning it
// leaves them dangling. The struct is held through a unique_ptr, so moving a validator moves the
// pointer and the addresses stay good.
struct SchemaValidator::Compiled {
  bj::value document;
  // Keyed by the address of the keyword's value inside `document`.
  std::unordered_map<const bj::value*, const bj::value*> refs;
  // Holds two kinds of entry: a "pattern" keyword under its string value, and a patternProperties
  // member under the schema its key leads to.
  std::unordered_map<const bj::value*, std::unique_ptr<RE2>> patterns;
};

namespace {

// A double without a fraction counts, so 3.0 is integral and 3.5 is not. Infinity equals its own
// floor, hence the separate finiteness test.
bool is_integral_number(const bj::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (v.is_double()) {
    const double d = v.get_double();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

bool is_number(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Call it with a number only. Integers beyond 2^53 can be rounded, so compare_numbers comes here
// just when a double is involved.
double as_double(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Numbers compare by value (1 equals 1.0); booleans are not numbers.
int compare_numbers(const bj::value& a, const bj::value& b) {
  if (a.is_int64() && b.is_int64()) {
    return a.get_int64() < b.get_int64() ? -1 : a.get_int64() > b.get_int64() ? 1 : 0;
  }
  if (a.is_uint64() && b.is_uint64()) {
    return a.get_uint64() < b.get_uint64() ? -1 : a.get_uint64() > b.get_uint64() ? 1 : 0;
  }
  // A plain conversion would turn -1 into a huge unsigned number, so negatives are settled first:
  // -1 against 5 gives -1. Other values are rewrapped as unsigned and compared exactly. The
  // opposite order swaps the operands and negates the result.
  if (a.is_int64() && b.is_uint64()) return a.get_int64() < 0 ? -1 : compare_numbers(bj::value(a.get_int64() + 0ULL), b);
  if (a.is_uint64() && b.is_int64()) return -compare_numbers(b, a);
  const double x = as_double(a), y = as_double(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Numbers come before the kind test because 1 and 1.0 have different kinds yet are equal. Array
// order matters and member order does not: with equal sizes, finding each key of one object in the
// other proves that the key sets match.
bool json_equal(const bj::value& a, const bj::value& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!json_equal(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const auto* other = y.if_contains(m.key());
      if (!other || !json_equal(m.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// An unknown type name matches nothing, so a schema with that name as its sole type rejects all
// instances.
bool has_type(const bj::value& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_bool();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "number") return is_number(v);
  if (type == "integer") return is_integral_number(v);
  return false;
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Adds one step to an instance location: "/items" and "0" give "/items/0". The token is escaped so
// that a slash inside a member name is not read as a further step.
std::string child(const std::string& location, std::string_view token) {
  return location + "/" + json::escape_token(token);
}

// Counts code points by skipping UTF-8 continuation bytes, whose top bits are 10. "é" is the bytes
// C3 A9: C3 counts, A9 does not, so the length is 1.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Keeps a reference to the compiled schema, which must outlive it. The methods are const and
// recurse through check, with results going into the caller's vector.
class Walker {
 public:
  explicit Walker(const SchemaValidator::Compiled& c) : c_(c) {}

  // Applies the keywords in the order the schema holds them and does not stop at the first
  // violation. `at` is the place in the instance, not in the schema. A schema of true, or one that
  // is neither boolean nor object, accepts everything; false rejects everything.
  void check(const bj::value& schema, const bj::value& instance, const std::string& at,
             std::vector<SchemaViolation>& out) const {
    if (schema.is_bool()) {
      if (!schema.get_bool()) out.push_back({"False schema does not allow " + json::to_text(instance), at});
      return;
    }
    if (!schema.is_object()) return;
    const auto& s = schema.get_object();
    for (const auto& keyword : s) {
      const std::string_view k = keyword.key();
      const bj::value& v = keyword.value();
      if (k == "$ref") {
        // The lookup works because `v` is the very object that prepare saw, not a copy. The loop
        // goes on afterwards, so keywords beside "$ref" apply as well.
        if (auto it = c_.refs.find(&v); it != c_.refs.end()) check(*it->second, instance, at, out);
      } else if (k == "type") {
        type_check(v, instance, at, out);
      } else if (k == "properties" && v.is_object() && instance.is_object()) {
        for (const auto& p : v.get_object()) {
          // A member that is absent is no violation here; "required" reports that.
          if (const auto* member = instance.get_object().if_contains(p.key())) {
            check(p.value(), *member, child(at, p.key()), out);
          }
        }
      } else if (k == "patternProperties" && v.is_object() && instance.is_object()) {
        for (const auto& p : v.get_object()) {
          const RE2* pattern = pattern_for_key(p);
          if (!pattern) continue;
          for (const auto& m : instance.get_object()) {
            // The match is unanchored: the pattern "id" also accepts the key "width" unless it is
            // written with ^ and $. A key matching several patterns is checked against the schema
            // of each.
            if (RE2::PartialMatch(re2::StringPiece(m.key().data(), m.key().size()), *pattern)) {
              check(p.value(), m.value(), child(at, m.key()), out);
            }
          }
        }
      } else if (k == "additionalProperties" && instance.is_object()) {
        additional(s, v, instance.get_object(), at, out);
      } else if (k == "required" && v.is_array() && instance.is_object()) {
        for (const auto& name : v.get_array()) {
          if (name.is_string() && !instance.get_object().contains(name.get_string())) {
            out.push_back({quoted(name.get_string()) + " is a required property", at});
          }
        }
      } else if (k == "items" && instance.is_array()) {
        // Elements covered by "prefixItems" are left out. With two prefix schemas and four
        // elements, "items" applies to indexes 2 and 3.
        std::size_t start = 0;
        if (const auto* prefix = s.if_contains("prefixItems"); prefix && prefix->is_array()) {
          start = prefix->get_array().size();
        }
        const auto& arr = instance.get_array();
        for (std::size_t i = start; i < arr.size(); ++i) check(v, arr[i], child(at, std::to_string(i)), out);
      } else if (k == "prefixItems" && v.is_array() && instance.is_array()) {
        const auto& arr = instance.get_array();
        // Stops at the shorter of the two, so an array with fewer elements than prefix schemas is
        // accepted.
        for (std::size_t i = 0; i < arr.size() && i < v.get_array().size(); ++i) {
          check(v.get_array()[i], arr[i], child(at, std::to_string(i)), out);
        }
      } else if (k == "enum" && v.is_array()) {
        bool found = false;
        for (const auto& option : v.get_array()) found = found || json_equal(option, instance);
        if (!found) out.push_back({json::to_text(instance) + " is not one of " + json::to_text(v), at});
      } else if (k == "const") {
        if (!json_equal(v, instance)) out.push_back({json::to_text(v) + " was expected", at});
      } else if (k == "anyOf" && v.is_array()) {
        bool any = false;
        for (const auto& sub : v.get_array()) {
          // Violations inside the alternatives are dropped; a failure yields one message for the
          // whole keyword. One match settles it, so the rest are not tried.
          if (valid(sub, instance, at)) {
            any = true;
            break;
          }
        }
        if (!any) {
          out.push_back({json::to_text(instance) +
                             " is not valid under any of the schemas listed in the 'anyOf' keyword",
                         at});
        }
      } else if (k == "oneOf" && v.is_array()) {
        std::size_t matches = 0;
        // No early exit at the first match, because a second one must be noticed: exactly one
        // match passes, while none and several give different messages.
        for (const auto& sub : v.get_array()) matches += valid(sub, instance, at) ? 1 : 0;
        if (matches == 0) {
          out.push_back({json::to_text(instance) +
                             " is not valid under any of the schemas listed in the 'oneOf' keyword",
                         at});
        } else if (matches > 1) {
          out.push_back({json::to_text(instance) +
                             " is valid under more than one of the schemas listed in the 'oneOf' keyword",
                         at});
        }
      } else if (k == "allOf" && v.is_array()) {
        // Passes `out` on directly, so the subschemas' own messages reach the caller, unlike with
        // "anyOf" and "oneOf".
        for (const auto& sub : v.get_array()) check(sub, instance, at, out);
      } else if (k == "not") {
        if (valid(v, instance, at)) {
          out.push_back({json::to_text(instance) + " should not be valid under " + json::to_text(v), at});
        }
      } else if (k == "pattern" && instance.is_string()) {
        if (auto it = c_.patterns.find(&v); it != c_.patterns.end()) {
          const auto& text = instance.get_string();
          if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *it->second)) {
            out.push_back({json::to_text(instance) + " does not match " + quoted(v.get_string()), at});
          }
        }
      } else if (is_number(v) && is_number(instance)) {
        bounds(k, v, instance, at, out);
      } else if (is_number(v)) {
        sizes(k, v, instance, at, out);
      }
    }
  }

  // Runs a full check into a throwaway list, so a trial of a subschema leaves no messages in the
  // caller's output.
  bool valid(const bj::value& schema, const bj::value& instance, const std::string& at) const {
    std::vector<SchemaViolation> scratch;
    check(schema, instance, at, scratch);
    return scratch.empty();
  }

 private:
  const RE2* pattern_for_key(const bj::key_value_pair& p) const {
    // patternProperties' patterns are keys; they are compiled under the address of their value.
    auto it = c_.patterns.find(&p.value());
    return it == c_.patterns.end() ? nullptr : it->second.get();
  }

  // One matching name in a list is enough. For the value 5 and the list "string", "null" the
  // message reads: 5 is not of types "string", "null".
  void type_check(const bj::value& v, const bj::value& instance, const std::string& at,
                  std::vector<SchemaViolation>& out) const {
    if (v.is_string()) {
      if (!has_type(instance, v.get_string())) {
        out.push_back({json::to_text(instance) + " is not of type " + quoted(v.get_string()), at});
      }
      return;
    }
    if (!v.is_array()) return;
    std::string names;
    for (const auto& t : v.get_array()) {
      if (!t.is_string()) continue;
      if (has_type(instance, t.get_string())) return;
      if (!names.empty()) names += ", ";
      names += quoted(t.get_string());
    }
    out.push_back({json::to_text(instance) + " is not of types " + names, at});
  }

  // Needs the whole schema object because the sibling "properties" and "patternProperties" decide
  // which members are extra. With "properties" naming a and an instance holding a, b and c, the
  // extras are b and c. A value of false reports them in one message at the object; a schema
  // checks each at its own location, and true lets them through.
  void additional(const bj::object& s, const bj::value& v, const bj::object& instance,
                  const std::string& at, std::vector<SchemaViolation>& out) const {
    const bj::object* properties = nullptr;
    if (const auto* p = s.if_contains("properties"); p && p->is_object()) properties = &p->get_object();
    const bj::object* patterns = nullptr;
    if (const auto* p = s.if_contains("patternProperties"); p && p->is_object()) patterns = &p->get_object();
    // The views point at the instance's keys, which stay in place during the walk.
    std::vector<std::string_view> extras;
    for (const auto& m : instance) {
      if (properties && properties->contains(m.key())) continue;
      bool matched = false;
      if (patterns) {
        for (const auto& p : *patterns) {
          const RE2* re = pattern_for_key(p);
          if (re && RE2::PartialMatch(re2::StringPiece(m.key().data(), m.key().size()), *re)) {
            matched = true;
            break;
          }
        }
      }
      if (!matched) extras.push_back(m.key());
    }
    if (extras.empty()) return;
    if (v.is_bool() && !v.get_bool()) {
      std::string names;
      for (auto name : extras) {
        if (!names.empty()) names += ", ";
        names += "'" + std::string(name) + "'";
      }
      out.push_back({"Additional properties are not allowed (" + names +
                         (extras.size() == 1 ? " was unexpected)" : " were unexpected)"),
                     at});
      return;
    }
    for (auto name : extras) check(v, instance.at(name), child(at, name), out);
  }

  void bounds(std::string_view k, const bj::value& limit, const bj::value& instance,
              const std::string& at, std::vector<SchemaViolation>& out) const {
    // The sign places the instance relative to the limit. With a limit of 5 and a value of 5 it is
    // 0, which passes "minimum" and fails "exclusiveMinimum".
    const int c = compare_numbers(instance, limit);
    const std::string value = json::to_text(instance);
    const std::string lim = json::to_text(limit);
    if (k == "minimum" && c < 0) out.push_back({value + " is less than the minimum of " + lim, at});
    if (k == "maximum" && c > 0) out.push_back({value + " is greater than the maximum of " + lim, at});
    if (k == "exclusiveMinimum" && c <= 0) {
      out.push_back({value + " is less than or equal to the minimum of " + lim, at});
    }
    if (k == "exclusiveMaximum" && c >= 0) {
      out.push_back({value + " is greater than or equal to the maximum of " + lim, at});
    }
  }

  void sizes(std::string_view k, const bj::value& limit, const bj::value& instance,
             const std::string& at, std::vector<SchemaViolation>& out) const {
    // A limit with a fraction is ignored, while 3.0 works like 3.
    if (!is_integral_number(limit)) return;
    const double n = as_double(limit);
    std::optional<double> size;
    std::string_view noun;
    if ((k == "minLength" || k == "maxLength") && instance.is_string()) {
      size = static_cast<double>(utf8_length(instance.get_string()));
    } else if ((k == "minItems" || k == "maxItems") && instance.is_array()) {
      size = static_cast<double>(instance.get_array().size());
    } else if ((k == "minProperties" || k == "maxProperties") && instance.is_object()) {
      size = static_cast<double>(instance.get_object().size());
    }
    // Unset when the keyword is not a size keyword or does not fit the instance's type, as with
    // "minItems" on a string; that is no violation. For "minLength" 3 and "ab", the size 2 is
    // below 3 and the text is too short.
    if (!size) return;
    noun = k.substr(3);
    const bool minimum = k.starts_with("min");
    if (minimum && *size < n) out.push_back({json::to_text(instance) + " is too short", at});
    if (!minimum && *size > n) out.push_back({json::to_text(instance) + " is too long", at});
    (void)noun;
  }

  const SchemaValidator::Compiled& c_;
};

// Errors are returned, so RE2's own logging is turned off. RE2 has no lookaround or
// backreferences, so a schema using them fails to compile. RE2 objects cannot be copied, hence the
// unique_ptr.
std::expected<std::unique_ptr<RE2>, std::string> compile_pattern(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) return std::unexpected("invalid pattern: " + re->error());
  return re;
}

std::expected<void, std::string> prepare(SchemaValidator::Compiled& c, const bj::value& node);

// A map from names to schemas ("properties", "$defs", ...).
std::expected<void, std::string> prepare_map(SchemaValidator::Compiled& c, const bj::value& node) {
  // The keys here are names chosen by the schema's author, not keywords, so they are not
  // interpreted: a property called "pattern" must not be compiled as a regular expression.
  if (!node.is_object()) return {};
  for (const auto& m : node.get_object())
    if (auto st = prepare(c, m.value()); !st) return st;
  return {};
}

// One schema: its references resolved and its patterns compiled, then its subschemas.
std::expected<void, std::string> prepare(SchemaValidator::Compiled& c, const bj::value& node) {
  // Boolean schemas have nothing to prepare. The first error anywhere below ends the whole walk.
  if (!node.is_object()) return {};
  for (const auto& m : node.get_object()) {
    const std::string_view k = m.key();
    const bj::value& v = m.value();
    if (k == "$ref" && v.is_string()) {
      std::string_view ref = v.get_string();
      // References must stay within this document. "#/$defs/a" is looked up as the pointer
      // "/$defs/a".
      if (!ref.starts_with('#')) return std::unexpected("unsupported reference: " + std::string(ref));
      ref.remove_prefix(1);
      const bj::value* target = json::find_pointer(c.document, ref);
      if (!target) return std::unexpected("unresolvable reference: " + std::string(v.get_string()));
      // The target is recorded but not entered, so a schema that refers back to one of its
      // ancestors does not make this walk endless.
      c.refs.emplace(&v, target);
    } else if (k == "pattern" && v.is_string()) {
      auto re = compile_pattern(v.get_string());
      if (!re) return std::unexpected(re.error());
      c.patterns.emplace(&v, std::move(*re));
    } else if (k == "patternProperties" && v.is_object()) {
      for (const auto& p : v.get_object()) {
        auto re = compile_pattern(p.key());
        if (!re) return std::unexpected(re.error());
        c.patterns.emplace(&p.value(), std::move(*re));
        if (auto st = prepare(c, p.value()); !st) return st;
      }
    } else if (k == "properties" || k == "$defs" || k == "definitions" || k == "dependentSchemas") {
      if (auto st = prepare_map(c, v); !st) return st;
    } else if (k == "anyOf" || k == "oneOf" || k == "allOf" || k == "prefixItems") {
      if (v.is_array()) {
        for (const auto& e : v.get_array())
          if (auto st = prepare(c, e); !st) return st;
      }
    } else if (k == "items" || k == "additionalProperties" || k == "not" || k == "contains" ||
               k == "propertyNames") {
      if (auto st = prepare(c, v); !st) return st;
    }
  }
  return {};
}

}  // namespace

// The special members are defined in this file because Compiled is complete here, and the
// unique_ptr needs the complete type to delete it.
SchemaValidator::SchemaValidator(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
SchemaValidator::SchemaValidator(SchemaValidator&&) noexcept = default;
SchemaValidator& SchemaValidator::operator=(SchemaValidator&&) noexcept = default;
SchemaValidator::~SchemaValidator() = default;

// Returns an error text for a bad pattern or an unusable reference, so such faults surface here
// and not during validation.
std::expected<SchemaValidator, std::string> SchemaValidator::compile(bj::value document) {
  auto compiled = std::make_unique<Compiled>();
  // The document must be in its final place before prepare runs, since prepare records addresses
  // inside it.
  compiled->document = std::move(document);
  if (auto st = prepare(*compiled, compiled->document); !st) return std::unexpected(st.error());
  return SchemaValidator(std::move(compiled));
}

// The empty location stands for the instance's root. An empty result means that the instance is
// valid.
std::vector<SchemaViolation> SchemaValidator::validate(const bj::value& instance) const {
  std::vector<SchemaViolation> out;
  Walker(*compiled_).check(compiled_->document, instance, "", out);
  return out;
}

// Does the same full walk as validate and discards the messages, so it is no cheaper; call
// validate alone when the messages are wanted too.
bool SchemaValidator::is_valid(const bj::value& instance) const {
  return Walker(*compiled_).valid(compiled_->document, instance, "");
}

// Turns violations into texts, adding the location unless it is the root.
std::vector<std::string> violation_findings(const std::vector<SchemaViolation>& violations,
                                            std::size_t limit) {
  std::vector<std::string> findings;
  findings.reserve(violations.size());
  for (const auto& v : violations) {
    findings.push_back(v.instance_location.empty() ? v.message
                                                   : v.message + " (at: " + v.instance_location + ")");
  }
  // std::unique removes neighbours only, so sorting comes first, and cutting comes last so that
  // the limit counts distinct texts. Texts b, a, b with a limit of 2 give a, b. The order is
  // alphabetical by message, not by position in the instance.
  std::sort(findings.begin(), findings.end());
  findings.erase(std::unique(findings.begin(), findings.end()), findings.end());
  if (findings.size() > limit) findings.resize(limit);
  return findings;
}

}  // namespace corvane::validation
