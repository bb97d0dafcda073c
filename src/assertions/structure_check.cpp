/*
 * Walks a JSON value alongside a declared structure and collects messages instead of stopping at
 * the first difference. verify_schema_errors starts the walk at the root, and the recursion
 * carries the shared error list, the path so far and the unknown-key setting downwards. Leaves
 * check the kind and may run a nested test through apply_check, while maps and lists recurse. An
 * empty result means that no check failed.
 */
#include <algorithm>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "assertions/check_operators.hpp"
#include "assertions/compare_helpers.hpp"
#include "config/types/test.hpp"
#include "config/types/verify_schema.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

std::string_view kind_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "Null";
    case bj::kind::bool_:
      return "Boolean";
    case bj::kind::string:
      return "String";
    case bj::kind::array:
      return "Array";
    case bj::kind::object:
      return "Object";
    default:
      // Signed, unsigned and floating-point kinds all land here, so a declaration cannot tell them
      // apart.
      return "Number";
  }
}

void verify_structure(const bj::value& value, const config::ValueType& node,
                      std::vector<std::string>& errors, const std::string& path, bool disallow,
                      const CheckEnv& env) {
  if (const auto* leaf = std::get_if<config::FieldType>(&node)) {
    if (leaf->data_type != "Any" && leaf->data_type != kind_name(value)) {
      errors.push_back(fmt::format("Type mismatch at {}: expected {}", path, leaf->data_type));
    }
    // The nested test runs even after a type mismatch, so one leaf can add several messages.
    if (leaf->validate) {
      // Paths end in a separator ready for the next key, so "user.name." becomes the label
      // "user.name".
      std::string label = path;
      while (!label.empty() && label.back() == '.') label.pop_back();
      const config::Test& test = **leaf->validate;
      std::optional<std::string> inherited;
      // The declared type is handed down only when the test names none itself.
      if (!test.data_type && is_type_name(leaf->data_type)) inherited = leaf->data_type;
      auto outcome = apply_check(label, value, test, inherited, env);
      for (auto& f : outcome.failed) errors.push_back(std::move(f));
    }
    return;
  }
  if (const auto* map = std::get_if<config::Box<config::ValueTypeMap>>(&node)) {
    if (!value.is_object()) {
      errors.push_back(fmt::format("Type mismatch or incorrect structure at {}", path));
      return;
    }
    const auto& obj = value.get_object();
    // The declaration keeps no order; the keys are visited sorted so messages are stable.
    std::vector<const std::string*> keys;
    for (const auto& entry : **map) keys.push_back(&entry.first);
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const auto* key : keys) {
      // For the key "items" the child gets the path "items." and its first element "items.[0].",
      // so a missing "id" there is reported as "items.[0].id".
      const std::string shown = path + *key;
      if (const auto* child = obj.if_contains(*key)) {
        verify_structure(*child, (*map)->at(*key), errors, shown + ".", disallow, env);
      } else {
        errors.push_back("Missing key: " + shown);
      }
    }
    if (disallow) {
      for (const auto& member : obj) {
        if (!(*map)->contains(std::string(member.key()))) {
          errors.push_back("Unknown key: " + path + std::string(member.key()));
        }
      }
    }
    return;
  }
  const auto& list = std::get<std::vector<config::ValueType>>(node);
  if (!value.is_array()) {
    errors.push_back(fmt::format("Type mismatch or incorrect structure at {}", path));
    return;
  }
  const auto& arr = value.get_array();
  // Stops at the shorter side, so only positions present in both are compared.
  for (std::size_t i = 0; i < arr.size() && i < list.size(); ++i) {
    verify_structure(arr[i], list[i], errors, fmt::format("{}[{}].", path, i), disallow, env);
  }
}

}  // namespace

std::vector<std::string> verify_schema_errors(const config::VerifySchema& schema,
                                              const bj::value& value, const CheckEnv& env) {
  std::vector<std::string> errors;
  verify_structure(value, schema.structure, errors, "",
                   schema.disallow_unknown_keys.value_or(false), env);
  return errors;
}

}  // namespace corvane::assertions
