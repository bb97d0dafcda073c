#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "config/types/integration_config.hpp"
#include "loading/load_config.hpp"
#include "support.hpp"

namespace corvane::loading {
namespace {

using testing::LogLines;
using testing::TempDir;

std::expected<LoadedConfig, std::string> load(const std::filesystem::path& path,
                                              LoaderOptions options = {}) {
  return testing::run(load_config(path, std::move(options)));
}

TEST(LoadConfig, EachStepFailsWithItsOwnMessage) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* text;  // nullptr: the file does not exist
    std::string expected_prefix;
  };
  const std::string dir = tmp.path().string();
  const Case cases[] = {
      {"missing.yml", nullptr,
       "Failed to read config file " + dir + "/missing.yml: No such file or directory (os error 2)"},
      {"bad_module.yml", "name: x\ninterfaces: [a|module::m|\n",
       "module resolve: failed to parse config: "},
      {"bad_plain.yml", "name: x\ninterfaces: [\n", "Error in " + dir + "/bad_plain.yml at path '"},
      {"unknown.yml", "name: x\ninterfaces:\n  ping: a|module::m|\n",
       "module resolve: unknown module handle 'm'"},
      {"root.yml", "- 1\n", "Error in " + dir + "/root.yml at path '.': "},
      {"third.yml",
       "name: x\ninterfaces:\n  Orders:\n    actions:\n      - name: a\n      - name: b\n"
       "      - retry: {attempts: many}\n",
       "Error in " + dir + "/third.yml at path 'interfaces.Orders.actions[2]"},
  };
  for (const auto& c : cases) {
    const auto path = tmp.path() / c.name;
    if (c.text) tmp.write(c.name, c.text);
    auto loaded = load(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().substr(0, c.expected_prefix.size()), c.expected_prefix)
        << c.name << ": " << loaded.error();
  }
}

TEST(LoadConfig, AReferenceInsideALongerStringLeavesTheTextAlone) {
  TempDir tmp;
  // Written back, the single-quoted text would come out in another form; read unchanged, the
  // description keeps its quotes' meaning and the comment-like tail.
  const auto path = tmp.write("a.yml",
                              "name: x\ndescription: 'see a|module::m| # here'\ninterfaces: {}\n");
  auto loaded = load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->config->description, "see a|module::m| # here");
}

// A value as its author wrote it is shown, so the message says what is wrong with it; one under
// a key that may hold a secret is not, nor any value of a text the loader substituted markers in.
TEST(LoadConfig, ReaderMessagesShowOnlyValuesWrittenUnderKeysWithoutSecrets) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* text;
    const char* shown;  // nullptr: the value must not appear
    const char* value;
  };
  const Case cases[] = {
      {"number.yml", "name: x\ninterfaces:\n  p:\n    actions:\n      - retry: {attempts: hunter2}\n",
       R"(invalid type: string "hunter2", expected i32 at line 5 column 27)", "hunter2"},
      {"word.yml", "name: x\ninterfaces:\n  p:\n    output: hunter3\n",
       "unknown variant `hunter3`, expected one of `http`, `cli`, `none`", "hunter3"},
      {"secret.yml", "name: x\nglobal:\n  secrets:\n    api: {kind: hunter4}\ninterfaces: {}\n",
       nullptr, "hunter4"},
  };
  for (const auto& c : cases) {
    auto loaded = load(tmp.write(c.name, c.text));
    ASSERT_FALSE(loaded) << c.name;
    if (c.shown) {
      EXPECT_NE(loaded.error().find(c.shown), std::string::npos) << loaded.error();
    } else {
      EXPECT_EQ(loaded.error().find(c.value), std::string::npos) << loaded.error();
      EXPECT_NE(loaded.error().find("unknown variant `<redacted>`"), std::string::npos)
          << loaded.error();
    }
  }

  // A value that substitution put in the text is redacted wherever it stands.
  LoaderOptions options;
  options.expand_globals = [](std::string text, std::shared_ptr<const config::IntegrationConfig>)
      -> boost::asio::awaitable<std::expected<ExpandedText, std::string>> {
    text.replace(text.find("http"), 4, "hunter5");
    co_return ExpandedText{std::move(text), {}};
  };
  auto substituted =
      load(tmp.write("substituted.yml",
                     "name: x\ninterfaces:\n  p:\n    output: http\n    actions: []\n"),
           options);
  ASSERT_FALSE(substituted);
  EXPECT_EQ(substituted.error().find("hunter5"), std::string::npos) << substituted.error();
  EXPECT_NE(substituted.error().find("unknown variant `<redacted>`"), std::string::npos)
      << substituted.error();

  EXPECT_EQ(redact_values(R"(invalid type: string "a \"b\" c", expected u16 at line 1)"),
            R"(invalid type: string "<redacted>", expected u16 at line 1)");
  EXPECT_EQ(redact_values("missing field `name`"), "missing field `name`");
  EXPECT_EQ(redact_values("unknown variant `a`, expected `b` at line 2"),
            "unknown variant `<redacted>`, expected `b` at line 2");
  EXPECT_EQ(redact_values("unknown variant `x`, expected `y`, expected `z`, there are no variants"),
            "unknown variant `<redacted>`, there are no variants");
  EXPECT_EQ(redact_values("unknown field `k`, expected `a`"), "unknown field `k`, expected `a`");
}

// The reader keeps the place of the value it quotes, through the path and position the YAML
// reading puts around its message; dropping that place reads as rewriting the quoted texts did.
TEST(LoadConfig, AReadersQuotedValueIsDroppedWhereItStands) {
  struct Case {
    const char* yaml;
    std::optional<std::string> quoted;  // the value's text in the message, as written there
  };
  const Case cases[] = {
      {"name: x\ninterfaces:\n  p:\n    actions:\n      - retry: {attempts: hunter2}\n",
       "hunter2"},
      {"name: x\ninterfaces:\n  p:\n    public: \"a \\\"b\\\" c\\n\"\n", R"(a \"b\" c\n)"},
      {"name: x\ninterfaces:\n  p:\n    output: hunter3\n", "hunter3"},
      {"name: x\ninterfaces:\n  p:\n    output: \"h`, expected x\"\n", "h`, expected x"},
      {"name: x\ninterfaces:\n  p:\n    public: 5\n", std::nullopt},
      {"name: x\ninterfaces:\n  p:\n    nosuch: 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = config::read_integration_config_yaml_with_path(c.yaml);
    ASSERT_FALSE(read) << c.yaml;
    const auto& error = read.error();
    ASSERT_EQ(error.value.has_value(), c.quoted.has_value()) << error.message;
    const std::string dropped = config::without_value(error.message, error.value);
    if (!c.quoted) {
      EXPECT_EQ(dropped, error.message);
      continue;
    }
    EXPECT_EQ(error.message.substr(error.value->at, error.value->size), *c.quoted) << error.message;
    EXPECT_EQ(dropped.find(*c.quoted), std::string::npos) << dropped;
    EXPECT_NE(dropped.find("<redacted>"), std::string::npos) << dropped;
    EXPECT_EQ(dropped, redact_values(error.message)) << error.message;
  }

  // A configuration held as a JSON value keeps the place the same way.
  auto held = config::read_integration_config_from_value(boost::json::parse(
      R"({"name":"x","interfaces":{"p":{"public":"hunter6","actions":[]}}})"));
  ASSERT_FALSE(held);
  EXPECT_EQ(config::without_value(held.error().message, held.error().value),
            R"(invalid type: string "<redacted>", expected a boolean)");
  EXPECT_EQ(config::deserialize_integration_config_from_value(boost::json::parse(
                R"({"name":"x","interfaces":{"p":{"public":"hunter6","actions":[]}}})"))
                .error(),
            held.error().message);
}

TEST(LoadConfig, TheGlobalsSeamRewritesTheTextBeforeTheFinalReading) {
  TempDir tmp;
  const auto path = tmp.write("a.yml", "name: a|var::name|\ninterfaces: {}\n");
  LoaderOptions options;
  std::string seen_name;
  options.expand_globals = [&seen_name](std::string text,
                                        std::shared_ptr<const config::IntegrationConfig> config)
      -> boost::asio::awaitable<std::expected<ExpandedText, std::string>> {
    seen_name = config->name;
    const auto at = text.find("a|var::name|");
    text.replace(at, 12, "orders");
    co_return ExpandedText{std::move(text), {}};
  };
  auto loaded = load(path, options);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(seen_name, "a|var::name|");
  EXPECT_EQ(loaded->config->name, "orders");

  options.expand_globals = [](std::string, std::shared_ptr<const config::IntegrationConfig>)
      -> boost::asio::awaitable<std::expected<ExpandedText, std::string>> {
    co_return std::unexpected(std::string("no such variable"));
  };
  EXPECT_EQ(load(path, options).error(), "Interpolation failed: no such variable");

  options.expand_globals = [](std::string, std::shared_ptr<const config::IntegrationConfig>)
      -> boost::asio::awaitable<std::expected<ExpandedText, std::string>> {
    co_return ExpandedText{"name: [\n", {}};
  };
  const auto broken = load(path, options);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse interpolated config: ")) << broken.error();

  // A resolved value that breaks a field is named by file, path and line, its value redacted.
  options.expand_globals = [](std::string, std::shared_ptr<const config::IntegrationConfig>)
      -> boost::asio::awaitable<std::expected<ExpandedText, std::string>> {
    co_return ExpandedText{"name: x\ninterfaces:\n  p:\n    public: \"secret-ish\"\n"
                           "    actions: []\n",
                           {}};
  };
  const auto located = load(path, options);
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error(), "Failed to parse interpolated config: Error in " + path.string() +
                                 " at path 'interfaces.p.public': interfaces.p.public: invalid "
                                 "type: string \"<redacted>\", expected a boolean at line 4 "
                                 "column 13");
}

// Whatever the first reading accepts, the reading after the markers are resolved accepts too:
// YAML 1.1 boolean words in boolean fields and plain numbers in text fields.
TEST(LoadConfig, TheSecondReadingAcceptsWhatTheFirstAccepted) {
  TempDir tmp;
  LoaderOptions options;
  options.expand_globals = [](std::string text, std::shared_ptr<const config::IntegrationConfig>)
      -> boost::asio::awaitable<std::expected<ExpandedText, std::string>> {
    co_return ExpandedText{std::move(text), {}};
  };
  const std::pair<const char*, bool> words[] = {
      {"yes", true}, {"Yes", true}, {"on", true}, {"y", true}, {"TRUE", true},
      {"no", false}, {"off", false}, {"N", false}, {"False", false},
  };
  for (const auto& [word, value] : words) {
    const auto path = tmp.write(
        "b.yml", std::string("name: b\ninterfaces:\n  hello:\n    description: 123\n"
                             "    public: ") + word + "\n    route: /hello\n    actions: []\n");
    auto loaded = load(path, options);
    ASSERT_TRUE(loaded) << word << ": " << loaded.error();
    const auto& hello = *loaded->config->interfaces.at("hello");
    ASSERT_TRUE(hello.public_.has_value()) << word;
    EXPECT_EQ(*hello.public_, value) << word;
    EXPECT_EQ(hello.description, "123");
  }
}

TEST(LoadConfig, TheHttpFlagFollowsTheInterfacesOutput) {
  TempDir tmp;
  const std::pair<const char*, bool> cases[] = {
      {"name: x\ninterfaces:\n  a: {output: cli, actions: []}\n  b: {output: cli, actions: []}\n",
       false},
      {"name: x\ninterfaces:\n  a: {output: cli, actions: []}\n  b: {output: http, actions: []}\n",
       true},
      {"name: x\ninterfaces:\n  a: {actions: []}\n", false},
  };
  for (const auto& [text, http] : cases) {
    auto loaded = load(tmp.write("c.yml", text));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->http, http) << text;
  }
}

TEST(LoadConfig, LogsPlanDecisionsAndLintFindingsAndStillLoads) {
  TempDir tmp;
  const auto path = tmp.write("a.yml",
                              "name: logged\non_error: {interface: nowhere}\ninterfaces:\n"
                              "  fast: {actions: []}\n  slow: {actions: []}\n  plain: {actions: []}\n");
  LoaderOptions options;
  options.compile_plans = [](config::InterfaceMap& interfaces) {
    auto fast = std::make_shared<config::Interface>(*interfaces.at("fast"));
    // Any non-null plan will do: the loader only asks whether there is one.
    static const char plan_token = 0;
    fast->compiled = std::shared_ptr<const config::CompiledInterface>(
        std::shared_ptr<void>(), reinterpret_cast<const config::CompiledInterface*>(&plan_token));
    interfaces["fast"] = fast;
    auto slow = std::make_shared<config::Interface>(*interfaces.at("slow"));
    slow->fastpath_skip_reason = "interface has params";
    interfaces["slow"] = slow;
  };
  LogLines::get().clear();
  auto loaded = load(path, options);
  ASSERT_TRUE(loaded) << loaded.error();

  const auto eligible = LogLines::get().events("fastpath: ELIGIBLE");
  ASSERT_EQ(eligible.size(), 1u);
  EXPECT_EQ(eligible[0].at("target"), "corvane_configs");
  EXPECT_EQ(eligible[0].at("fields").at("interface"), "fast");
  EXPECT_EQ(eligible[0].at("fields").at("config"), "logged");
  const auto skip = LogLines::get().events("fastpath: SKIP");
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0].at("fields").at("reason"), "interface has params");

  const auto lint = LogLines::get().events(
      "config lint: on_error names interface 'nowhere', which this config does not define "
      "\u2014 the handler would never run");
  ASSERT_EQ(lint.size(), 1u);
  EXPECT_EQ(lint[0].at("level"), "WARN");
  EXPECT_EQ(lint[0].at("fields").at("config"), "logged");
}

}  // namespace
}  // namespace corvane::loading
