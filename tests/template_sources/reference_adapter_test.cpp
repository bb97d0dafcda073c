// The engine's view of the variable sources: configuration values, templates with parameters or
// asked for escaped and the run's data through one resolver, and date filters reading the
// resolution's clock.

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/types/global_config.hpp"
#include "config/types/interface.hpp"
#include "core/json_read.hpp"
#include "template_sources/function_filters.hpp"
#include "template_sources/reference_adapter.hpp"
#include "template_sources/run_task.hpp"
#include "templates/engine.hpp"

namespace corvane::template_sources {
namespace {

using testing::run_task;

TEST(SourcesResolver, SourcesFirstThenTheRunsData) {
  auto global = std::make_shared<config::GlobalConfig>();
  global->variables.emplace();
  global->variables->emplace("region", boost::json::value("eu"));
  global->templates.emplace();
  global->templates->emplace("hello", "Hi ${1} from a|var::region|");
  global->templates->emplace("quote", "a|body::name| of a|var::region|");
  global->templates->emplace("itself", "x a|json_esc(template::itself)|");
  const SourcesResolver resolver(
      std::make_shared<VariableSources>(ProcessFacts{}, nullptr));
  const FunctionFilters filters;

  templates::InterpolationContext context;
  context.global = std::make_shared<
      const templates::Locked<std::shared_ptr<const config::GlobalConfig>>>(global);
  context.interface = std::make_shared<const config::Interface>();
  auto input = std::make_shared<templates::InputData>();
  input->body = *json::read_json(R"({"name":"Ada","when":"2024-03-01T12:00:00Z"})");
  context.input = input;
  context.sources = &resolver;
  context.filters = &filters;
  // 2024-03-10T12:00:00Z: the filters' own clock is not the one read.
  context.clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'710'072'000));
  };

  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a|var::region|-a|body::name|", "eu-Ada"},
      {"a|body::when -> days_since|", "9"},
      {"a|body::when -> date_format('%d.%m')|", "01.03"},
      {"a|string(x)|", "x"},
  };
  for (const auto& c : cases) {
    auto out = run_task(templates::evaluate_template(c.text, context));
    ASSERT_TRUE(out) << c.text << ": " << (out ? "" : out.error().front());
    EXPECT_EQ(*out, c.expected) << c.text;
  }
  // A template asked for escaped is resolved first, then escaped as a whole; one that asks for
  // itself so ends at the depth limit like any other nesting, not at the end of memory.
  input->body = *json::read_json(R"({"name":"A\"da"})");
  auto quoted = run_task(templates::evaluate_template("a|double_quote(template::quote)|", context));
  ASSERT_TRUE(quoted) << quoted.error().front();
  EXPECT_EQ(*quoted, R"("A\"da of eu")");
  auto itself = run_task(templates::evaluate_template("a|json_esc(template::itself)|", context));
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error(), templates::Messages{"Maximum interpolation depth exceeded"});
  input->body = *json::read_json(R"({"name":"Ada","when":"2024-03-01T12:00:00Z"})");

  context.params = std::vector<std::string>{"a|body::name|"};
  auto templated = run_task(templates::evaluate_template("a|template::hello|", context));
  ASSERT_TRUE(templated);
  EXPECT_EQ(*templated, "Hi Ada from eu");
}

// A template's parameter read from the request is run data inside the template's text as well:
// a bar it sends closes none of the template's markers, so it never spells a reference there.
TEST(SourcesResolver, TemplateParametersStayRunData) {
  ::setenv("CORVANE_TEST_SPELLED_SECRET", "spelled-secret-value", 1);
  auto global = std::make_shared<config::GlobalConfig>();
  global->templates.emplace();
  global->templates->emplace("open", "a|${1}");
  global->templates->emplace("wrapped", "a|json_esc(${1})");
  const SourcesResolver resolver(std::make_shared<VariableSources>(ProcessFacts{}, nullptr));
  templates::InterpolationContext context;
  context.global = std::make_shared<
      const templates::Locked<std::shared_ptr<const config::GlobalConfig>>>(global);
  context.interface = std::make_shared<const config::Interface>();
  auto input = std::make_shared<templates::InputData>();
  input->body = *json::read_json(
      R"({"bar":"env::CORVANE_TEST_SPELLED_SECRET|","paren":"env::CORVANE_TEST_SPELLED_SECRET)|"})");
  context.input = input;
  context.sources = &resolver;
  context.params = std::vector<std::string>{"a|body::bar|"};
  EXPECT_EQ(*run_task(templates::evaluate_template("a|template::open|", context)),
            "a|env::CORVANE_TEST_SPELLED_SECRET|");
  EXPECT_EQ(*run_task(templates::evaluate_template("a|template::open -> upper|", context)),
            "A|ENV::CORVANE_TEST_SPELLED_SECRET|");
  context.params = std::vector<std::string>{"a|body::paren|"};
  EXPECT_EQ(*run_task(templates::evaluate_template("a|template::wrapped|", context)),
            "a|json_esc(env::CORVANE_TEST_SPELLED_SECRET)|)");
  ::unsetenv("CORVANE_TEST_SPELLED_SECRET");
}

}  // namespace
}  // namespace corvane::template_sources
