// The configuration reference page: what the page says of each kind of schema, and that it holds
// every type and field of the configuration schema (tests/config/schema_document_test.cpp keeps
// docs/configuration.md equal to what the page's program writes).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/schema/reference_page.hpp"
#include "config/types/integration_config.hpp"

namespace corvane::config {
namespace {

// The section of one type: from its heading to the next type's.
std::string section(const std::string& page, const std::string& name) {
  const std::string heading = "\n## " + name + "\n";
  const auto start = page.find(heading);
  if (start == std::string::npos) return {};
  const auto end = page.find("\n## ", start + heading.size());
  return page.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

std::string page_of(const char* schema) { return configuration_reference_page(boost::json::parse(schema)); }

// Each kind of value reads as a few words, with links to the named types.
TEST(ReferencePage, FieldLinesSayTypeRequirementDefaultAndExamples) {
  const std::string page = page_of(R"({
    "title": "Root", "type": "object",
    "properties": {
      "name": {"description": "Name.", "type": "string"},
      "child": {"anyOf": [{"$ref": "#/$defs/Child"}, {"type": "null"}]},
      "tags": {"type": ["array", "null"], "items": {"type": "string"}},
      "by_name": {"type": "object", "additionalProperties": {"$ref": "#/$defs/Child"}},
      "port": {"type": "integer", "format": "uint16", "minimum": 0, "maximum": 65535},
      "count": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": 1},
      "offset": {"type": "integer", "format": "int64", "minimum": 1},
      "ratio": {"type": "number", "format": "double", "default": 2.0},
      "anything": true,
      "mode": {"type": "string", "enum": ["fast", "safe"]},
      "shell": {"type": "string", "examples": ["/bin/sh", "/bin/bash"]},
      "cut": {"type": "string", "examples": ["a`b"]},
      "either": {"anyOf": [{"type": "string"}, {"type": "array", "items": {"$ref": "#/$defs/Child"}}]}
    },
    "required": ["name", "port"],
    "additionalProperties": false,
    "$defs": {"Child": {"type": "object", "properties": {}, "additionalProperties": false}}
  })");
  const std::vector<std::string> lines = {
      "- `name` (string, required): Name.\n",
      "- `child` ([Child](#child))\n",
      "- `tags` (list of string)\n",
      "- `by_name` (map of [Child](#child))\n",
      "- `port` (integer (uint16, 0 to 65535), required)\n",
      "- `count` (integer (uint32), default `1`)\n",
      "- `offset` (integer (int64, at least 1))\n",
      "- `ratio` (number, default `2.0`)\n",
      "- `anything` (any value)\n",
      "- `mode` (one of `fast`, `safe`)\n",
      "- `shell` (string, examples `\"/bin/sh\"`, `\"/bin/bash\"`)\n",
      "- `cut` (string, example `` \"a`b\" ``)\n",
      "- `either` (string or list of [Child](#child))\n",
  };
  const std::string root = section(page, "Root");
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = root.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "in\n" << root;
    if (found != std::string::npos) at = found;  // in declaration order
  }
  EXPECT_NE(root.find("Other keys are not allowed."), std::string::npos) << root;
  EXPECT_NE(page.find("Types: [Root](#root), [Child](#child).\n"), std::string::npos) << page;
  EXPECT_EQ(section(page, "Child"), "## Child\n\nNo fields.\n\nOther keys are not allowed.\n");
}

// Words, choices and tagged alternatives list their entries with their own descriptions; the
// headings of a description move under the section they sit in, never inside code.
TEST(ReferencePage, ChoicesAndDescriptionsKeepTheirPlace) {
  const std::string page = page_of(R"({
    "title": "Root", "type": "object",
    "properties": {
      "when": {"$ref": "#/$defs/When"},
      "step": {"$ref": "#/$defs/Step"},
      "note": {"description": "## Example\n```yaml\n# a comment\nnote: x\n```", "type": "string"}
    },
    "$defs": {
      "When": {"description": "When to run.\n\n## Example\n```yaml\n## not a heading\nwhen: always\n```",
               "oneOf": [{"description": "Every time.", "type": "string", "const": "always"},
                         {"description": "Never.\nNot even once.", "type": "string", "const": "never"}]},
      "Step": {"oneOf": [{"description": "Read one.", "type": "object",
                          "properties": {"get": {"$ref": "#/$defs/When"}}, "required": ["get"],
                          "additionalProperties": false},
                         {"type": "null"}]},
      "Kind": {"type": "string", "enum": ["local", "vault"]}
    }
  })");
  // A line of code that reads like a heading would end a section: the whole page is searched.
  EXPECT_NE(page.find("\n## When\n\nWhen to run.\n\n### Example\n```yaml\n## not a heading\nwhen: always\n```\n\n"
                      "One of:\n\n- `always`: Every time.\n- `never`: Never.\n  Not even once.\n\n## Step\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(section(page, "Step"), "## Step\n\nOne of:\n\n- object with `get` ([When](#when)): Read one.\n\n");
  EXPECT_EQ(section(page, "Kind"), "## Kind\n\nType: one of `local`, `vault`.\n");  // the last one
  EXPECT_NE(section(page, "Root").find(
                "- `note` (string)\n\n  #### Example\n  ```yaml\n  # a comment\n  note: x\n  ```\n"),
            std::string::npos)
      << section(page, "Root");
}

// The configuration types: every one of them has its section, with every field of the schema in
// the schema's order.
TEST(ConfigurationPage, EveryTypeAndFieldOfTheSchemaIsOnThePage) {
  const auto schema = integration_config_schema();
  const std::string page = configuration_reference_page(schema);
  std::vector<std::pair<std::string, const boost::json::value*>> types{{"IntegrationConfig", &schema}};
  for (const auto& [name, definition] : schema.at("$defs").as_object()) {
    types.emplace_back(std::string(name), &definition);
  }
  // No heading of a description is taken for a type's.
  std::size_t headings = 0;
  for (std::size_t at = page.find("\n## "); at != std::string::npos; at = page.find("\n## ", at + 1)) ++headings;
  EXPECT_EQ(headings, types.size());
  for (const auto& [name, definition] : types) {
    const std::string text = section(page, name);
    ASSERT_FALSE(text.empty()) << name;
    if (!definition->is_object() || !definition->as_object().contains("properties")) continue;
    std::size_t at = 0;
    for (const auto& [key, field] : definition->at("properties").as_object()) {
      const auto found = text.find("\n- `" + std::string(key) + "` (", at);
      EXPECT_NE(found, std::string::npos) << name << "." << key;
      if (found != std::string::npos) at = found;
    }
  }
}

}  // namespace
}  // namespace corvane::config
