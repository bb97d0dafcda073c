#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/yaml/tree.hpp"
#include "loading/load_config.hpp"
#include "loading/modules.hpp"
#include "support.hpp"

namespace corvane::loading {
namespace {

using testing::fixtures;
using testing::LogLines;
using testing::TempDir;

constexpr std::string_view kTooDeep = "module resolve: nesting too deep (cycle in module references?)";

std::shared_ptr<const ModuleRegistry> modules_of(const std::filesystem::path& dir) {
  auto registry = std::make_shared<ModuleRegistry>();
  auto loaded = load_modules_into(dir, *registry);
  EXPECT_TRUE(loaded) << loaded.error();
  return registry;
}

std::expected<LoadedConfig, std::string> load(const std::filesystem::path& path,
                                              std::shared_ptr<const ModuleRegistry> modules) {
  LoaderOptions options;
  options.modules = std::move(modules);
  return testing::run(load_config(path, std::move(options)));
}

TEST(ModuleChain, EightNestedModulesLoadAndTheNinthFails) {
  const auto dir = fixtures() / "chain";
  auto registry = modules_of(dir);
  EXPECT_EQ(registry->size(), 9u);

  auto eight = load(dir / "eight.yml", registry);
  ASSERT_TRUE(eight) << eight.error();
  const auto& ping = eight->config->interfaces.at("ping");
  EXPECT_EQ(ping->output, config::InterfaceOutput::Http);
  EXPECT_TRUE(eight->http);

  auto nine = load(dir / "nine.yml", registry);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error(), kTooDeep);
}

TEST(ModuleResolution, ReplacesOnlyWholeStringReferences) {
  ModuleRegistry registry;
  registry.insert("map", {"t", "a: 1\n"});
  registry.insert("num", {"t", "42\n"});
  registry.insert("self", {"t", "a|module::self|\n"});
  struct Case {
    const char* document;
    const char* expected;  // YAML of the result, or the error message
    bool replaced;
  };
  const Case cases[] = {
      {"k: a|module::map|", "k:\n  a: 1\n", true},
      {"k: [a|module::num|, x]", "k:\n- 42\n- x\n", true},
      {"k: ' a|module::map|'", "k: ' a|module::map|'\n", false},
      {"k: x a|module::map|", "k: x a|module::map|\n", false},
      {"a|module::map|: v", "a|module::map|: v\n", false},
      {"k: a|module::|", "module resolve: unknown module handle ''", false},
      {"k: a|module::nope|", "module resolve: unknown module handle 'nope'", false},
      {"k: a|module::self|", "module resolve: nesting too deep (cycle in module references?)", false},
  };
  for (const auto& c : cases) {
    auto tree = yaml::parse(c.document);
    ASSERT_TRUE(tree) << c.document;
    bool replaced = false;
    auto resolved = resolve_modules(*tree, &registry, 0, replaced);
    if (resolved) {
      auto expected = yaml::parse(c.expected);
      ASSERT_TRUE(expected) << c.expected;
      EXPECT_EQ(*resolved, *expected) << c.document;
      EXPECT_EQ(replaced, c.replaced) << c.document;
    } else {
      EXPECT_EQ(resolved.error(), c.expected) << c.document;
    }
  }
}

TEST(ModuleResolution, JsonFormReadsTheOrganizationsModules) {
  JsonModuleMap modules{{"auth", boost::json::parse(R"({"user": "a|module::name|"})")},
                        {"name", "svc"}};
  auto doc = boost::json::parse(R"({"a": ["a|module::auth|", "a|module::auth| "]})");
  ASSERT_TRUE(resolve_modules(doc, modules, 0));
  EXPECT_EQ(doc, boost::json::parse(R"({"a": [{"user": "svc"}, "a|module::auth| "]})"));
  auto missing = boost::json::value("a|module::gone|");
  EXPECT_EQ(resolve_modules(missing, modules, 0).error(), "unknown module handle 'gone'");
}

TEST(LoadModules, ReadsEveryModuleFileAndStopsAtTheFirstBadOne) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> files;
    std::string expected;  // "" for success; "{dir}" stands for the temporary directory
  };
  const Case cases[] = {
      {{{"modules/a.yml", "type: t\nspec: 1\n"},
        {"modules/deep/b.yaml", "type: t\nspec: {x: 1}\nextra: ignored\n"},
        {"modules/.wip.yml", "not: a module"},
        {"modules/.old/c.yml", "broken"},
        {"modules/notes.txt", "x"}},
       ""},
      {{{"modules/a.yml", "type: t\n"}},
       "invalid module {dir}/modules/a.yml (expected `type:` + `spec:`): missing field `spec`"},
      {{{"modules/a.yml", "- 1\n- 2\n"}},
       "invalid module {dir}/modules/a.yml (expected `type:` + `spec:`): invalid type: sequence, "
       "expected struct ModuleFile"},
      {{{"modules/a.yml", ""}},
       "invalid module {dir}/modules/a.yml (expected `type:` + `spec:`): missing field `type`"},
      {{{"modules/a.yml", "# nothing yet\n"}},
       "invalid module {dir}/modules/a.yml (expected `type:` + `spec:`): missing field `type`"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& [path, text] : c.files) tmp.write(path, text);
    ModuleRegistry registry;
    auto loaded = load_modules_into(tmp.path(), registry);
    std::string expected = c.expected;
    if (auto at = expected.find("{dir}"); at != std::string::npos) {
      expected.replace(at, 5, tmp.path().string());
    }
    if (expected.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(*loaded, 2u);
      EXPECT_EQ(registry.find("a")->spec, "1\n");
      EXPECT_TRUE(registry.contains("b"));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), expected);
    }
  }
}

TEST(LoadModules, HandlesAreUniqueAcrossTheWholeTree) {
  TempDir tmp;
  tmp.write("modules/shared.yml", "type: t\nspec: 1\n");
  tmp.write("modules/x/shared.yaml", "type: t\nspec: 2\n");
  ModuleRegistry registry;
  auto loaded = load_modules_into(tmp.path(), registry);
  ASSERT_FALSE(loaded);
  // Whichever file the listing meets second is the one named.
  const auto first = registry.find("shared")->spec == "1\n" ? "x/shared.yaml" : "shared.yml";
  EXPECT_EQ(loaded.error(), "duplicate module handle 'shared' (from " +
                                (tmp.path() / "modules" / first).string() +
                                ") \u2014 handles must be unique across modules/");
}

TEST(LoadModules, NoModulesDirectoryLoadsNothingAndLogsNothing) {
  TempDir tmp;
  tmp.write("modules", "a file, not a directory");
  LogLines::get().clear();
  const auto before = process_module_registry();
  EXPECT_EQ(load_modules(tmp.path()), 0u);
  EXPECT_EQ(process_module_registry(), before);
  EXPECT_TRUE(LogLines::get().events("loaded reusable modules").empty());
}

TEST(LoadModules, FillsTheProcessRegistryAndLogsEachModule) {
  TempDir tmp;
  for (const char* name : {"a", "b", "c"}) {
    tmp.write(std::string("modules/") + name + ".yml", "type: t\nspec: {}\n");
  }
  LogLines::get().clear();
  ASSERT_EQ(load_modules(tmp.path()), 3u);
  ASSERT_NE(process_module_registry(), nullptr);
  EXPECT_EQ(process_module_registry()->size(), 3u);
  EXPECT_EQ(process_loader_options().modules, process_module_registry());
  const auto each = LogLines::get().events("loaded reusable module");
  ASSERT_EQ(each.size(), 3u);
  EXPECT_EQ(each[0].at("target"), "corvane_configs::modules");
  EXPECT_EQ(each[0].at("level"), "DEBUG");
  const auto total = LogLines::get().events("loaded reusable modules");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].at("target"), "corvane_agent::arguments");
  EXPECT_EQ(total[0].at("fields").at("modules"), 3);
}

}  // namespace
}  // namespace corvane::loading
