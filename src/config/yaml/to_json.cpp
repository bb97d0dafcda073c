#include "config/yaml/to_json.hpp"

#include <boost/json/value.hpp>
#include <cmath>
#include <string>

#include "config/yaml/scalar.hpp"
#include "core/json_write.hpp"

namespace corvane::yaml {
namespace {

std::string key_name(const Value& key);

// The compact JSON text of a value used as a key. Member names that come from sequence or mapping
// keys are written unquoted: quoting them would escape the text once per level of keys inside
// keys, and the name would double in length with each level.
void append_key_json(std::string& out, const Value& v) {
  const Value& u = v.untagged();
  switch (u.kind()) {
    case Value::Kind::String: json::append_quoted(out, *u.if_string()); return;
    case Value::Kind::Sequence: {
      out += '[';
      bool first = true;
      for (const auto& e : *u.if_sequence()) {
        if (!first) out += ',';
        first = false;
        append_key_json(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::Mapping: {
      out += '{';
      bool first = true;
      for (const auto& e : *u.if_mapping()) {
        if (!first) out += ',';
        first = false;
        const Value& k = e.key.untagged();
        if (k.is_sequence() || k.is_mapping())
          append_key_json(out, k);
        else
          json::append_quoted(out, key_name(k));
        out += ':';
        append_key_json(out, e.value);
      }
      out += '}';
      return;
    }
    default: json::append_text(out, to_json(u)); return;
  }
}

std::string key_name(const Value& key) {
  const Value& k = key.untagged();
  switch (k.kind()) {
    case Value::Kind::String: return *k.if_string();
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *k.if_bool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(*k.if_int());
    case Value::Kind::UInt: return std::to_string(*k.if_uint());
    case Value::Kind::Float: return float_text(*k.if_float());
    default: {
      std::string out;
      append_key_json(out, k);
      return out;
    }
  }
}

}  // namespace

boost::json::value to_json(const Value& v) {
  const Value& u = v.untagged();
  switch (u.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return *u.if_bool();
    case Value::Kind::Int: return *u.if_int();
    case Value::Kind::UInt: return *u.if_uint();
    case Value::Kind::Float: {
      const double d = *u.if_float();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Value::Kind::String: return boost::json::string(*u.if_string());
    case Value::Kind::Sequence: {
      boost::json::array out;
      out.reserve(u.if_sequence()->size());
      for (const auto& e : *u.if_sequence()) out.push_back(to_json(e));
      return out;
    }
    case Value::Kind::Mapping: {
      boost::json::object out;
      out.reserve(u.if_mapping()->size());
      for (const auto& e : *u.if_mapping()) out[key_name(e.key)] = to_json(e.value);
      return out;
    }
    case Value::Kind::Tagged: break;  // untagged() never returns a tagged value
  }
  return nullptr;
}

}  // namespace corvane::yaml
