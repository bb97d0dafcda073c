// What the readers name as expected when a value has the wrong shape: "struct {Type}" for records,
// identifiers and the built-in kinds by their fixed texts.

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"
#include "core/json_read.hpp"

namespace corvane::config {
namespace {

// Folds the result into one string. A document that reads without error gives "ok", which has none
// of the endings below, so its case fails instead of passing unnoticed.
std::string from_yaml(const std::string& yaml) {
  auto config = read_integration_config_yaml(yaml);
  return config ? "ok" : config.error();
}

// Parsing comes first: text that is no JSON gives "bad JSON" and never reaches the config reader,
// so a slip in a test document can't pass for a reader's message.
std::string from_json(const std::string& json_text) {
  auto value = json::read_json(json_text);
  if (!value) return "bad JSON";
  auto config = deserialize_integration_config_from_value(*value);
  return config ? "ok" : config.error();
}

TEST(ExpectationTexts, EndOfTypeErrors) {
  struct Case {
    std::string got;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {from_yaml("name: t\ninterfaces:\n  i: text\n"), ", expected struct Interface"},
      {from_json(R"({"name": "t", "interfaces": {"i": 5}})"), ", expected struct Interface"},
      {from_yaml("name: t\ninterfaces:\n  i:\n    actions: [{name: A, retry: x}]\n"),
       ", expected struct Retry"},
      {from_yaml("name: t\nglobal:\n  databases:\n    m: {driver: postgres, port: abc}\n"
                 "interfaces: {}\n"),
       ", expected u16"},
      {from_json(R"({"name": "t", "interfaces": {}, "global": {"databases": {"m": )"
                 R"({"driver": "postgres", "port": "abc"}}}})"),
       ", expected u16"},
      {from_yaml("name: t\ninterfaces:\n  i:\n    actions: [{name: A, json_output: {[1]: x}}]\n"),
       ", expected a string key"},
      {from_yaml("name: t\ninterfaces:\n  i:\n    actions: [{name: A, hide_errors: [1]}]\n"),
       ", expected a boolean"},
      {from_yaml("name: t\ninterfaces:\n  i:\n    actions: [{name: [1]}]\n"),
       ", expected a string"},
      {from_yaml("name: t\ninterfaces:\n  i:\n    tags: {a: 1}\n    actions: []\n"),
       ", expected a sequence"},
  };
  for (const auto& c : cases) {
    // Only the ending is compared, so the path and the kind of value found stay free: both port
    // cases end in ", expected u16", one from YAML and one from JSON. It also means that nothing,
    // such as a position, may follow the expected type in these messages.
    EXPECT_TRUE(c.got.ends_with(c.ending)) << c.got << "\n should end with: " << c.ending;
  }
}

}  // namespace
}  // namespace corvane::config
