#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/file_text.hpp"
#include "loading/lint.hpp"
#include "support.hpp"

namespace corvane::loading {
namespace {

using testing::fixtures;

std::string rendered(const std::vector<LintFinding>& findings) {
  std::string out;
  for (const auto& f : findings) out += (f.warning ? "warning: " : "error: ") + f.message + "\n";
  return out;
}

config::IntegrationConfig read(std::string_view text) {
  auto config = config::read_integration_config_yaml(text);
  EXPECT_TRUE(config) << config.error();
  return config ? std::move(*config) : config::IntegrationConfig{};
}

// Each fixture's findings, one per line with its flag, are written beside it in "<name>.expected".
TEST(Lint, FixturesGiveTheirExactSortedFindings) {
  const auto dir = fixtures() / "lint";
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".yml") continue;
    auto text = files::read_file_text(entry.path());
    ASSERT_TRUE(text) << text.error();
    auto expected_path = entry.path();
    expected_path.replace_extension(".expected");
    auto expected = files::read_file_text(expected_path);
    ASSERT_TRUE(expected) << expected_path;
    EXPECT_EQ(rendered(lint_config(read(*text))), *expected) << entry.path();
    ++checked;
  }
  EXPECT_GE(checked, 2u);
}

TEST(Lint, OnErrorNamingTheOnlyInterfaceIsAWarning) {
  const auto only = lint_config(read("name: x\non_error: {interface: a}\ninterfaces: {a: {actions: []}}\n"));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only[0].warning);
  EXPECT_EQ(only[0].message,
            "on_error names 'a', the only interface in this config \u2014 a handler cannot "
            "handle its own failure, so it will never run");
  EXPECT_TRUE(
      lint_config(read("name: x\non_error: {interface: a}\ninterfaces: {a: {actions: []}, b: {actions: []}}\n")).empty());
}

TEST(Lint, DuplicateFindingsStayAndLaterActionsNeedALowerLevel) {
  // The same undefined root in two actions gives two errors; listing a later action in
  // depends_on does not make it readable.
  const auto findings = lint_config(read(R"(name: x
interfaces:
  i:
    actions:
      - name: A
        json_output: "a|Nope::x| a|Nope::y|"
      - name: B
        json_output: "a|Nope::x|"
      - name: C
        depends_on: [D]
        json_output: "a|D::x|"
      - name: D
        json_output: 1
)"));
  ASSERT_EQ(findings.size(), 3u) << rendered(findings);
  EXPECT_FALSE(findings[0].warning);
  EXPECT_NE(findings[0].message.find("action 'A' references 'a|Nope::x|'"), std::string::npos);
  EXPECT_NE(findings[1].message.find("action 'B' references 'a|Nope::x|'"), std::string::npos);
  EXPECT_TRUE(findings[2].warning);
  EXPECT_NE(findings[2].message.find("action 'C' references action 'D'"), std::string::npos);
}

TEST(Lint, TypeNamesIgnoreCaseAndBlanks) {
  for (const char* name : {"Number", "string", " ARRAY ", "object"}) EXPECT_TRUE(is_type_name(name));
  for (const char* name : {"integer", "", "Objects", "num"}) EXPECT_FALSE(is_type_name(name));
}

}  // namespace
}  // namespace corvane::loading
