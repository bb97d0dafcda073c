// The sample configuration files read alike from YAML text, from their parsed YAML, from the JSON
// value that YAML denotes and from that value's JSON text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/readers_root_forms.hpp"
#include "config/types/batch_file.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/ip_info.hpp"

namespace corvane::config {
namespace {

// Returns the raw bytes of a file in the sample directory, opened as binary so that line endings
// reach the readers unchanged. Without CORVANE_SOURCE_DIR the path starts at the working
// directory, so the test must then run from the source root. A file that cannot be opened records
// a failure but does not stop the test: the caller goes on with an empty string.
std::string sample(const char* name) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(root ? root : ".") / "tests/config/samples/root" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SampleConfigurations, OrdersReadsAlikeInEveryForm) {
  const std::string text = sample("orders.yaml");
  auto config = testing::read_alike<IntegrationConfig>(text);
  ASSERT_TRUE(config);

  // The entry points of configuration files give the same configuration.
  auto with_path = read_integration_config_yaml_with_path(text);
  ASSERT_TRUE(with_path) << with_path.error().message;
  auto parsed = read_integration_config_yaml(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(testing::same_record(*with_path, *config));
  EXPECT_TRUE(testing::same_record(*parsed, *config));

  // Everything was read, down to the nested blocks.
  ASSERT_TRUE(config->global);
  const GlobalConfig& g = *config->global;
  EXPECT_EQ(g.databases->at("main").host, "db.internal");
  // The spaces at both ends belong to the value, so a reader that trimmed this field would fail
  // here.
  EXPECT_EQ(g.databases->at("main").pass, " keep my spaces ");
  // Compared as text, like `ttl` below: a scalar that looks like a number or a boolean keeps its
  // spelling in these fields.
  EXPECT_EQ(g.databases->at("cache").synchronous, "1");
  EXPECT_EQ(g.websockets->size(), 1u);
  EXPECT_EQ(g.secrets->at("vault_token").kind, SecretKind::Vault);
  EXPECT_EQ(g.secrets->at("legacy").ttl, "false");
  EXPECT_EQ(g.google_credentials->size(), 2u);
  EXPECT_EQ(g.aws_credentials->at("uploads").region, "eu-west-1");
  EXPECT_EQ(g.http->url, "https://api.example.com");
  EXPECT_EQ(config->network->rate_limit->burst, 50u);
  EXPECT_EQ(config->network->ip->deny_check, DenyCheckMode::All);
  EXPECT_EQ(config->mcp_servers->size(), 2u);
  EXPECT_EQ(config->on_error->max_per_minute, 6u);
  ASSERT_EQ(config->interfaces.size(), 6u);

  const Interface& get = *config->interfaces.at("getOrder");
  // `std::get` throws when the variant holds the other alternative, so this checks which form of
  // capture was read as well as its value. `orderFeed` below covers the window form.
  EXPECT_EQ(std::get<CaptureMode>(*get.capture), CaptureMode::Errors);
  EXPECT_EQ(get.params->at("include").default_value, "lines");
  EXPECT_TRUE(get.params->at("id").validate);
  // Fatal, because the next line indexes the first action.
  ASSERT_EQ(get.actions.size(), 2u);
  EXPECT_EQ(get.actions[0].post_transforms->front().math->eval_type, MathEvalType::Float);
  EXPECT_EQ(get.response->logs->size(), 2u);
  EXPECT_EQ(get.response->http_code_fallback_strategy, ErrorFallbackStrategy::LastActionWithError);
  EXPECT_EQ(get.network->source, IpFilterSource::RealIp);
  EXPECT_EQ(get.mcp->server, "orders");
  const Interface& feed = *config->interfaces.at("orderFeed");
  EXPECT_EQ(std::get<CaptureWindow>(*feed.capture).for_runs, 500u);
  EXPECT_EQ(feed.stream->flush_chars->value, 400u);
  EXPECT_EQ(feed.respond, Respond::Early);
  const Interface& nightly = *config->interfaces.at("nightlyReport");
  EXPECT_EQ(nightly.schedule->cron, "0 2 * * 1-5");
  EXPECT_EQ(nightly.schedule->timezone, "Europe/Berlin");
  // An absent key would give 3600, so an empty value shows that a null in the sample is not
  // replaced by the default.
  EXPECT_FALSE(nightly.schedule->max_backoff_seconds);

  // Each interface written as JSON reads back into the same interface.
  for (const auto& [name, interface] : config->interfaces) {
    std::string json;
    ASSERT_TRUE(serialize_interface_to_json(*interface, json)) << name;
    // Declared inside the loop so that nothing read for one interface can linger in the next and
    // hide a field that the JSON left out.
    Interface back;
    ASSERT_EQ(testing::from_json_text<Interface>(json, &back), "ok") << name << "\n" << json;
    EXPECT_TRUE(back == *interface) << name << "\n" << json;
  }
}

TEST(SampleConfigurations, MinimalReadsAlikeWithItsDefaults) {
  auto config = testing::read_alike<IntegrationConfig>(sample("minimal.yaml"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name, "minimal");
  EXPECT_FALSE(config->metrics_enabled);
  EXPECT_FALSE(config->global || config->network || config->mcp_servers || config->on_error);
  ASSERT_EQ(config->interfaces.size(), 1u);
  // Equality with a default-constructed interface covers all the fields that its comparison looks
  // at, so the reader may not fill in anything of its own.
  EXPECT_TRUE(*config->interfaces.at("ping") == Interface{});
}

TEST(SampleConfigurations, RunInputAndBatchRecordsReadAlike) {
  auto ip = testing::read_alike<IpInfo>(sample("ip_info.yaml"));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->forwarded_chain.size(), 3u);
  EXPECT_FALSE(ip->real_ip);
  EXPECT_EQ(ip->asn, 64496u);
  // The result has two layers: the outer one tells whether reading succeeded, the inner one
  // whether there was a record at all. Both are checked before the double dereference.
  auto back = read_ip_info(write_ip_info(*ip));
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(**back == *ip);

  auto files = testing::read_alike<std::vector<BatchFile>>(sample("batch_files.yaml"));
  ASSERT_TRUE(files);
  // Fatal, since the lines below index up to the third record.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[1].b64, true);
  EXPECT_TRUE((*files)[2] == BatchFile{});
}

}  // namespace
}  // namespace corvane::config
