/*
 * Checks how vault secrets are fetched over HTTP, how references to them resolve, and how long a
 * fetched value is reused. Fixture helpers turn a path on the fake server into a secret and then
 * into a configuration, and flatten each outcome to text for comparison. The fetch helper runs the
 * fetching function alone, while resolve goes through a SecretSource and whatever values that
 * source has kept. Reuse is judged by the server's request counts, and expiry by a clock that
 * moves only when a test advances now_.
 */
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/types/global_config.hpp"
#include "core/json_write.hpp"
#include "core/log_filter.hpp"
#include "core/logger.hpp"
#include "template_sources/fake_http_server.hpp"
#include "template_sources/http_sender.hpp"
#include "template_sources/run_task.hpp"
#include "template_sources/secret_sources.hpp"

namespace corvane::template_sources {
namespace {

using testing::FakeHttpServer;

// The lines of the process logger, installed by the first caller; nothing when another logger
// was installed first.
std::shared_ptr<std::vector<std::string>> captured_log() {
  static std::mutex mutex;
  static auto lines = std::make_shared<std::vector<std::string>>();
  // A static initialiser runs once per process, so later callers share the same lines and do not
  // try to install a second logger. The buffer therefore also holds lines logged by earlier tests
  // once it is installed.
  static const bool installed = log::install_global_logger(std::make_unique<log::Logger>(
      log::Filter::of_level(log::LevelFilter::Info), [](std::string_view line) {
        std::lock_guard guard(mutex);
        lines->emplace_back(line);
      }));
  // A null result means the lines go elsewhere, so callers must test it before dereferencing.
  return installed ? lines : nullptr;
}
using testing::run_task;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so request counts and the clock start afresh
// every time. Within one test they are shared by all the sources it creates.
class SecretSources : public ::testing::Test {
 protected:
  // The 500 answer carries a well-formed secret body, which lets tests prove that the text of a
  // failed response reaches neither the error nor the log.
  FakeHttpServer vault_{{
      {"/v1/db", {200, R"({"data":{"data":{"user":"u","port":5432}}})"}},
      {"/v1/plain", {200, R"({"data":{"data":"plain"}})"}},
      {"/v1/nodata", {200, R"({"data":{"meta":1}})"}},
      {"/v1/list", {200, R"([1,2])"}},
      {"/v1/down", {500, R"({"data":{"data":"leaked"}})"}},
  }};
  std::shared_ptr<const HttpSender> sender_ = make_curl_sender();
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
  // Captures the fixture and reads now_ on each call, so advancing now_ also moves time for
  // sources that were built earlier.
  SystemClock clock_ = [this] { return now_; };

  // Leaving ttl out is a case of its own: no ttl means a fetch per reference, while the text
  // "false" means the value does not expire.
  config::Secret vault(std::string path, std::optional<std::string> ttl = {}) {
    config::Secret s;
    s.kind = config::SecretKind::Vault;
    s.ttl = std::move(ttl);
    config::HttpRequest http;
    http.url = vault_.url(path);
    s.http = std::move(http);
    return s;
  }

  std::shared_ptr<const config::GlobalConfig> global(
      std::vector<std::pair<std::string, config::Secret>> secrets) {
    auto g = std::make_shared<config::GlobalConfig>();
    g->secrets.emplace();
    for (auto& [name, s] : secrets) g->secrets->emplace(name, std::move(s));
    return g;
  }

  // Three outcomes become one string: the resolved text, "unresolved" for a failure with no
  // messages, or the first message after "error: ".
  std::string resolve(SecretSource& source, std::string reference,
                      std::shared_ptr<const config::GlobalConfig> g) {
    auto out = run_task(source.resolve(std::move(reference), std::move(g)));
    if (out) return *out;
    if (out.error().empty()) return "unresolved";
    return "error: " + out.error().front();
  }

  // Nothing is cached on this path, and the value is written as JSON, so a plain string keeps its
  // quotes.
  std::string fetch(std::string name, config::Secret s) {
    auto out = run_task(fetch_secret(std::move(name), std::move(s), *sender_, clock_));
    if (!out) return "error: " + out.error();
    return json::to_text(out->value);
  }
};

TEST_F(SecretSources, FetchTakesTheVaultValueAtDataData) {
  EXPECT_EQ(fetch("orders_db", vault("/v1/db")), R"({"user":"u","port":5432})");
  EXPECT_EQ(fetch("orders_db", vault("/v1/plain")), R"("plain")");
  EXPECT_EQ(fetch("orders_db", vault("/v1/nodata")), "error: secret orders_db unable to find body");
  EXPECT_EQ(fetch("orders_db", vault("/v1/list")), "error: secret orders_db unable to find body");
  EXPECT_EQ(fetch("orders_db", vault("/v1/down")), "error: unexpected HTTP status 500");
  // The kind is still Vault here, so the missing request settings alone cause the error.
  auto no_http = vault("/v1/db");
  no_http.http.reset();
  EXPECT_EQ(fetch("orders_db", no_http), "error: secret 'orders_db' http config missing");
  // These secrets have a working URL, so the refusal can only come from their kind.
  for (auto kind : {config::SecretKind::Local, config::SecretKind::AwsKms,
                    config::SecretKind::Command}) {
    auto other = vault("/v1/db");
    other.kind = kind;
    EXPECT_EQ(fetch("orders_db", other), "error: !!!! unknown secret kind");
  }
}

// A whole value comes back as JSON text, whereas a string member comes back bare: "plain" keeps
// its quotes but u has none. A reference with a further part after the member, such as
// db::user::x, yields the whole value.
TEST_F(SecretSources, ReferencesPickMembersOrTheWholeValue) {
  SecretSource source(RunMode::Server, sender_, clock_);
  auto g = global({{"db", vault("/v1/db", "false")}, {"text", vault("/v1/plain", "false")}});
  EXPECT_EQ(resolve(source, "secret::db", g), R"({"user":"u","port":5432})");
  EXPECT_EQ(resolve(source, "secret::db::user", g), "u");
  EXPECT_EQ(resolve(source, "secret::db::port", g), "5432");
  EXPECT_EQ(resolve(source, "secret::db::nope", g), "error: unable to find: nope");
  EXPECT_EQ(resolve(source, "secret::db::user::x", g), R"({"user":"u","port":5432})");
  EXPECT_EQ(resolve(source, "secret::text", g), R"("plain")");
  EXPECT_EQ(resolve(source, "secret::db", nullptr), "unresolved");
}

TEST_F(SecretSources, SecretsThatCannotBeReadAreFailuresNotNull) {
  auto log_lines = captured_log();
  SecretSource source(RunMode::Server, sender_, clock_);
  auto local = vault("/v1/db");
  local.kind = config::SecretKind::Local;
  auto g = global({{"down", vault("/v1/down")}, {"odd", vault("/v1/db", "soon")},
                   {"here", local}});
  EXPECT_EQ(resolve(source, "secret::unknown", g), "error: secret 'unknown' not found");
  // The reference asks for a member, yet the message names the secret and the HTTP status, because
  // the fetch fails before any member can be picked.
  const std::string down = resolve(source, "secret::down::password", g);
  EXPECT_EQ(down, "error: secret 'down' could not be read: unexpected HTTP status 500");
  EXPECT_EQ(down.find("leaked"), std::string::npos);
  EXPECT_EQ(resolve(source, "secret::odd", g),
            "error: secret 'odd' could not be read: its ttl 'soon' is neither false nor a "
            "duration such as 30s or 15min: expected number at 0");
  EXPECT_EQ(resolve(source, "secret::here::user", g),
            "error: secret 'here' could not be read: !!!! unknown secret kind (kind `local`: "
            "only `vault` secrets are fetched)");
  // GTEST_SKIP leaves the test at once, so it stands after the checks on returned errors, which
  // run whether or not the log was captured.
  if (!log_lines) GTEST_SKIP() << "another logger is installed";
  std::string joined;
  for (const auto& line : *log_lines) joined += line + "\n";
  EXPECT_NE(joined.find("\"ERROR\""), std::string::npos) << joined;
  EXPECT_NE(joined.find("secret 'down' could not be read"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("leaked"), std::string::npos) << joined;
}

TEST_F(SecretSources, ServerModeKeepsValuesForTheirTtl) {
  SecretSource source(RunMode::Server, sender_, clock_);
  auto forever = global({{"db", vault("/v1/db", "false")}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve(source, "secret::db::user", forever), "u");
  now_ += 1000h;
  EXPECT_EQ(resolve(source, "secret::db::user", forever), "u");
  // Four lookups, one of them 1000 hours later, cost a single request.
  EXPECT_EQ(vault_.count("/v1/db"), 1);

  // A Cli source keeps values for their ttl too, as the unchanged count after 30s shows.
  SecretSource timed_source(RunMode::Cli, sender_, clock_);
  auto timed = global({{"text", vault("/v1/plain", "30s")}});
  EXPECT_EQ(resolve(timed_source, "secret::text", timed), R"("plain")");
  now_ += 30s;  // still fresh at exactly the ttl
  EXPECT_EQ(resolve(timed_source, "secret::text", timed), R"("plain")");
  EXPECT_EQ(vault_.count("/v1/plain"), 1);
  // The age is now 30.001s, just past the ttl, so the next lookup fetches again and the count
  // rises to 2.
  now_ += 1ms;
  EXPECT_EQ(resolve(timed_source, "secret::text", timed), R"("plain")");
  EXPECT_EQ(vault_.count("/v1/plain"), 2);
}

TEST_F(SecretSources, WithoutTtlOrOutsideServerModesEveryReferenceFetches) {
  SecretSource server(RunMode::Server, sender_, clock_);
  auto untimed = global({{"db", vault("/v1/db")}});
  EXPECT_EQ(resolve(server, "secret::db::user", untimed), "u");
  EXPECT_EQ(resolve(server, "secret::db::user", untimed), "u");
  EXPECT_EQ(vault_.count("/v1/db"), 2);

  SecretSource container(RunMode::Container, sender_, clock_);
  auto forever = global({{"db", vault("/v1/db", "false")}});
  EXPECT_EQ(resolve(container, "secret::db::user", forever), "u");
  EXPECT_EQ(resolve(container, "secret::db::user", forever), "u");
  // The count runs on from the first half of the test: two requests by the server source plus two
  // by the container source, although this ttl is "false".
  EXPECT_EQ(vault_.count("/v1/db"), 4);
}

}  // namespace
}  // namespace corvane::template_sources
