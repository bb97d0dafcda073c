// The example configurations of the feature pages (docs/*.md) run by the real executable: each
// answers as its page says, against a real peer where it needs one (the services of
// scripts/services/, or a fake written here where no real one can run). Where an example needs a
// port the page leaves at its usual value, the test runs a copy with the peer's port in its
// place. The pages themselves name folders and examples that exist, and the code map
// (docs/architecture.md) has a section per folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "email/smtp_peer.hpp"
#include "example_server.hpp"
#include "mqtt/mosquitto_subscriber.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

// A copy of an example in `dir` with each text replaced everywhere; a text the example no longer
// holds fails the test, so the copy never drifts from the example unnoticed.
fs::path example_copy(const TempDir& dir, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string text = read_whole(example(name));
  for (const auto& [from, to] : replacements) {
    EXPECT_NE(text.find(from), std::string::npos) << name << " no longer holds " << from;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return dir.write(name, text);
}

bj::value data_of(const HttpAnswer& answer, std::string_view action) {
  auto parsed = bj::parse(answer.body);
  return parsed.at("data").at(action);
}

// Skips a test that needs mosquitto_pub and mosquitto_sub where they are not installed (fails
// when the suite runs with its services).
#define REQUIRE_MOSQUITTO_CLIENTS()                                                               \
  if (std::system("command -v mosquitto_pub >/dev/null && command -v mosquitto_sub >/dev/null") != \
      0) {                                                                                        \
    if (test_services_required()) FAIL() << "mosquitto_pub and mosquitto_sub are not installed";  \
    GTEST_SKIP() << "mosquitto clients are not installed";                                        \
  }

// Publishes with mosquitto_pub to the proxy on `port`, trying again for a while: the proxy
// listens a moment after the HTTP server. True once a publish went through.
bool publish_once_listening(int port, const std::string& arguments) {
  const std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " " +
                              arguments + " >/dev/null 2>&1";
  for (int i = 0; i < 100; ++i) {
    if (std::system(command.c_str()) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// docs/commands.md: the command's output parsed into records.
TEST(ExamplePages, CommandOutputBecomesRecords) {
  TempDir dir;
  Process run({"cli", "--config", example("commands.yaml").string(), "--interface", "inventory"},
              dir.path());
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), R"({"data":{"Stock":{"data":[{"sku":"pen","qty":12},{"sku":"pad","qty":3}]}}})"
                       "\n");
}

// docs/server-limits.md: a body over CORVANE__MAX_BODY_SIZE_BYTES is answered 413, while the
// order of scripts/run.sh still fits (tests/program/server_limits_test.cpp holds the chunked
// bodies and the time-outs).
TEST(ExamplePages, BodyOverTheLimitIsRefusedWith413) {
  ExampleServer server(example("orders.yaml"), {{"CORVANE__MAX_BODY_SIZE_BYTES", "200"}});
  ASSERT_TRUE(server.live()) << server.log();
  const std::string order =
      R"({"id":"A-1","lines":[{"sku":"pen","qty":2,"price":1.5},{"sku":"pad","qty":1,"price":4}]})";
  auto fits = server.post("/orders/total", order);
  ASSERT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(bj::serialize(data_of(fits, "Totals").at("data")), R"({"count":2,"sum":{"qty":3,"amount":7}})");
  const std::string long_order = R"({"id":"A-2","note":")" + std::string(300, 'x') + R"(","lines":[]})";
  EXPECT_EQ(server.post("/orders/total", long_order).status, 413);
}

// docs/cache.md: the rate limit of the example counts in the message cache; the fourth request
// of the minute is refused.
TEST(ExamplePages, RateLimitRefusesTheFourthRequestOfTheMinute) {
  ExampleServer server(example("limited.yaml"));
  ASSERT_TRUE(server.live()) << server.log();
  for (int i = 0; i < 3; ++i) {
    auto answer = server.get("/limited");
    ASSERT_EQ(answer.status, 200) << i << answer.body;
    EXPECT_EQ(bj::serialize(data_of(answer, "Greeting").at("data")), R"({"message":"hello, within the limit"})");
  }
  auto refused = server.get("/limited");
  EXPECT_EQ(refused.status, 429) << refused.body;
  std::string head = refused.head;
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(head.find("\r\nretry-after: "), std::string::npos) << refused.head;
}

// docs/trusted-values.md: marker text in a request stays data, and a reference the request
// spells reads run data only.
TEST(ExamplePages, RequestDataNeverNamesATrustedValue) {
  ExampleServer server(example("trusted.yaml"));
  ASSERT_TRUE(server.live()) << server.log();
  struct Case {
    const char* body;
    const char* data;
  };
  const Case cases[] = {
      // The configuration's own markers resolve.
      {R"({"name":"ada","field":"body::name"})", R"({"text":"hello ada","picked":"ada"})"},
      // Marker text sent as a value, and a request-spelled variable, secret or environment
      // reference, come back as written.
      {R"({"name":"a|var::api_key|","field":"var::api_key"})",
       R"({"text":"hello a|var::api_key|","picked":"a|var::api_key|"})"},
      {R"({"name":"a|env::HOME|","field":"env::HOME"})",
       R"({"text":"hello a|env::HOME|","picked":"a|env::HOME|"})"},
      // A filter the request spells is read as a member name, not run.
      {R"({"name":"ada","field":"body::jq::.name"})", R"({"text":"hello ada","picked":null})"},
  };
  for (const auto& c : cases) {
    auto answer = server.post("/trusted/greet", c.body);
    ASSERT_EQ(answer.status, 200) << c.body << answer.body;
    EXPECT_EQ(bj::serialize(data_of(answer, "Greet").at("data")), c.data) << c.body;
    EXPECT_EQ(answer.body.find("not-for-requests"), std::string::npos) << answer.body;
  }
}

// docs/mcp.md: the example's tools over plain JSON-RPC (the SDK's own client runs in tests/mcp).
TEST(ExamplePages, McpToolIsListedAndCalled) {
  ExampleServer server(example("mcp.yaml"));
  ASSERT_TRUE(server.live()) << server.log();
  auto listed = server.post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> names;
  const auto listing = bj::parse(listed.body);
  for (const auto& tool : listing.at("result").at("tools").as_array()) {
    names.emplace(tool.at("name").as_string());
  }
  // Without a staff token the list authorizer hides order_status; stock_level is on "ops".
  EXPECT_EQ(names, std::set<std::string>{"price_quote"});
  auto called = server.post(
      "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"price_quote",)"
              R"("arguments":{"sku":"pen","qty":3,"price":1.5}}})");
  ASSERT_EQ(called.status, 200) << called.body;
  const auto result = bj::parse(called.body).at("result");
  EXPECT_FALSE(result.at("isError").as_bool());
  EXPECT_EQ(result.at("structuredContent").at("data").at("Quote").at("data").at("total"), bj::value(4.5));
  // A hidden tool can still be called.
  auto hidden = server.post(
      "/mcp", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"order_status","arguments":{}}})");
  EXPECT_NE(hidden.body.find(R"(\"status\":\"shipped\")"), std::string::npos) << hidden.body;
}

// docs/scheduler.md: the scheduled example runs at the next minute and leaves its result file.
TEST(ExamplePages, ScheduledInterfaceLeavesItsResultFile) {
  TempDir results;
  ExampleServer server(example("heartbeat.yaml"),
                       {{"CORVANE__SCHEDULER_RESULT_DIR", results.path().string()}});
  ASSERT_TRUE(server.live()) << server.log();
  const fs::path folder = results.path() / "heartbeat" / "beat";
  std::string written;
  for (int i = 0; i < 150 && written.empty(); ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".json") written = read_whole(entry.path());
    }
    if (written.empty()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(written.empty()) << "no result file in " << folder << "\n" << server.log();
  const auto document = bj::parse(written);
  EXPECT_EQ(document.at("status"), "completed") << written;
  EXPECT_EQ(bj::serialize(document.at("output")), R"({"data":{"Beat":{"data":{"alive":true}}}})") << written;
}

// docs/agents.md: the model (a fake chat-completions endpoint here) calls the example's own
// interface as a tool and answers with what it returned.
TEST(ExamplePages, AgentCallsTheStockInterfaceAsATool) {
  std::atomic<int> turn{0};
  std::mutex mutex;
  std::vector<SeenRequest> seen;
  FakeServer model([&](const SeenRequest& request, Connection& c) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
    }
    const std::string reply =
        turn++ == 0
            ? R"({"choices":[{"message":{"role":"assistant","tool_calls":[)"
              R"({"id":"a","type":"function","function":{"name":"stock","arguments":"{\"sku\":\"pen\"}"}}]}}]})"
            : R"({"choices":[{"message":{"role":"assistant","content":"12 pens"}}]})";
    c.reply(200, reply, {{"Content-Type", "application/json"}});
  });
  ExampleServer server(example("agent.yaml"), {{"CORVANE_AGENT_EXAMPLE_URL", model.url("/v1/chat/completions")},
                                               {"CORVANE_AGENT_EXAMPLE_MODEL", "m1"},
                                               {"CORVANE_AGENT_EXAMPLE_KEY", "k-1"}});
  ASSERT_TRUE(server.live()) << server.log();
  auto answer = server.post("/agent/ask", R"({"question":"How many pens are in stock?"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto data = data_of(answer, "Agent").at("data");
  EXPECT_EQ(data.at("content"), "12 pens");
  const auto& calls = data.at("tool_calls").as_array();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(bj::serialize(calls[0].at("result")), R"({"data":{"Count":{"data":{"sku":"pen","units":12}}}})");
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().get("authorization"), "Bearer k-1");
  EXPECT_EQ(bj::parse(seen.front().body).at("model"), "m1");
}

// docs/mqtt.md: a reading published to production/readings/new reaches a subscriber of
// production/readings/latest through the proxy and the broker.
TEST(ExamplePages, SensorReadingIsRepublished) {
  REQUIRE_MOSQUITTO_CLIENTS();
  ExampleServer server(example("sensors.yaml"), {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}});
  ASSERT_TRUE(server.live()) << server.log();
  const std::string port = std::to_string(server.mqtt_port());
  ASSERT_TRUE(publish_once_listening(server.mqtt_port(), "-i probe -t probe/none -m x"))
      << server.log();
  TempDir out;
  mqtt::testing::Subscriber subscriber(out.path() / "reader.out",
                                       "-h 127.0.0.1 -p " + port +
                                           " -i reader -t production/readings/latest -C 1");
  ASSERT_TRUE(subscriber.subscribed()) << subscriber.messages() << server.log();
  const std::string publish = "mosquitto_pub -h 127.0.0.1 -p " + port +
                              " -i sensor -q 1 -t production/readings/new -m '{\"celsius\": 21.5}'";
  EXPECT_EQ(std::system(publish.c_str()), 0);
  const std::string received = subscriber.messages();
  EXPECT_NE(received.find(R"("celsius")"), std::string::npos) << received << server.log();
  EXPECT_NE(received.find("21.5"), std::string::npos) << received;
}

// docs/state.md: what an MQTT message keeps in state, a route reads; the MQTT interface's own
// route, asked without a reading, is refused and keeps nothing.
TEST(ExamplePages, MqttReadingIsKeptForTheRoute) {
  REQUIRE_MOSQUITTO_CLIENTS();
  ExampleServer server(example("greenhouse.yaml"), {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}});
  ASSERT_TRUE(server.live()) << server.log();
  EXPECT_EQ(server.get("/greenhouse/latest").body,
            R"({"data":{"Latest":{"data":{"value":null,"version":0,"found":false}}}})");
  ASSERT_TRUE(publish_once_listening(
      server.mqtt_port(), "-q 1 -t production/greenhouse/reading -m '{\"celsius\": 21.5}'"))
      << server.log();
  std::string latest;
  for (int i = 0; i < 100; ++i) {
    latest = server.get("/greenhouse/latest").body;
    if (latest.find("21.5") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(latest,
            R"({"data":{"Latest":{"data":{"value":{"celsius":21.5},"version":1,"found":true}}}})");
  const auto route = server.get("/greenhouse");
  EXPECT_EQ(route.status, 400);
  EXPECT_EQ(route.body, R"({"error":"not a reading"})");
  EXPECT_NE(server.get("/greenhouse/latest").body.find(R"("version":1)"), std::string::npos)
      << "the refused GET wrote nothing";
  // The in-memory warning names the settings that make state durable.
  EXPECT_NE(server.log().find("for durable, multi-node state set CORVANE__STATE_DATABASE_URL to a "
                              "Postgres connection, or set CORVANE__DATABASE_URL together with "
                              "CORVANE__REQUIRE_DURABLE_STATE=true"),
            std::string::npos)
      << server.log();
}

// docs/http.md: the webhook forwards a checked order to another route of the server and its
// result is that route's answer, as status, headers, body and duration; a bad order goes nowhere.
TEST(ExamplePages, WebhookForwardsAndAnswersWithTheResponse) {
  ExampleServer server(example("forward.yaml"));
  ASSERT_TRUE(server.live()) << server.log();
  auto forwarded = server.post("/webhooks/order", R"({"sku":"pen","qty":3})");
  ASSERT_EQ(forwarded.status, 200) << forwarded.body;
  const auto result = data_of(forwarded, "Forward").at("data").as_object();
  std::vector<std::string> members;
  for (const auto& member : result) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"status", "headers", "body", "duration_ms"}));
  EXPECT_EQ(result.at("status"), 200);
  EXPECT_EQ(result.at("headers").at("content-type"), "application/json");
  EXPECT_EQ(bj::serialize(result.at("body")),
            R"({"data":{"Accept":{"data":{"accepted":"pen","qty":3,)"
            R"("content_type":"application/json"}}}})");
  EXPECT_TRUE(result.at("duration_ms").is_uint64() || result.at("duration_ms").is_int64());
  EXPECT_EQ(bj::serialize(data_of(forwarded, "Order")), R"({"message":"success"})");

  auto refused = server.post("/webhooks/order", R"({"sku":"pen","qty":0})");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(bj::serialize(data_of(refused, "Order").at("errors")),
            R"(["qty::is_greater_than: qty must be a positive number"])");
  EXPECT_EQ(bj::serialize(data_of(refused, "Forward")),
            R"({"error":"action 'Order' did not succeed","data":null})");
}

// docs/markers.md: the request its page shows gets the answer the page shows, every form of a
// marker in it.
TEST(ExamplePages, MarkersAnswerAsThePageShows) {
  const std::string page = read_whole(source_dir() / "docs" / "markers.md");
  const auto section = page.find("## The example's answer");
  ASSERT_NE(section, std::string::npos);
  // The page's own request: the body between -d '...' on its curl line.
  const auto curl = page.find("curl -s -X POST 'localhost:4111/markers?q=pens'", section);
  ASSERT_NE(curl, std::string::npos);
  EXPECT_NE(page.find("-H 'x-team: core'", curl), std::string::npos);
  const auto body_at = page.find("-d '", curl) + 4;
  const std::string body = page.substr(body_at, page.find("'\n", body_at) - body_at);
  const auto json_at = page.find("```json\n", curl) + 8;
  const auto shown = bj::parse(page.substr(json_at, page.find("\n```", json_at) - json_at));

  ExampleServer server(example("markers.yaml"), {{"MARKERS_EXAMPLE_ZONE", "eu-west-1"}});
  ASSERT_TRUE(server.live()) << server.log();
  auto answer = http_request(server.port(), "POST", "/markers?q=pens", body, "application/json",
                             std::nullopt, {{"x-team", "core"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto got = bj::parse(answer.body);
  const auto& want = shown.at("data").at("Show").at("data").as_object();
  const auto& have = got.at("data").at("Show").at("data").as_object();
  for (const auto& member : want) {
    const auto* value = have.if_contains(member.key());
    ASSERT_NE(value, nullptr) << member.key();
    EXPECT_EQ(*value, member.value()) << member.key() << ": " << bj::serialize(*value);
  }
  EXPECT_EQ(got, shown) << answer.body;
  // Nothing on the page resolves to null by accident.
  EXPECT_EQ(server.log().find("interpolation directive did not resolve"), std::string::npos)
      << server.log();
}

// docs/storage.md: the upload lands in the bucket of the S3 peer (s3rver).
TEST(ExamplePages, S3UploadLandsInTheBucket) {
  REQUIRE_SERVICE_ENV(endpoint, "CORVANE_TEST_S3_ENDPOINT", "s3.sh");
  const std::string bucket = *service_env("CORVANE_TEST_S3_BUCKET");
  ExampleServer server(example("storage.yaml"),
                       {{"AWS_ENDPOINT_URL_S3", endpoint},
                        {"CORVANE_S3_EXAMPLE_BUCKET", bucket},
                        {"CORVANE_S3_EXAMPLE_KEY_ID", *service_env("CORVANE_TEST_S3_ACCESS_KEY_ID")},
                        {"CORVANE_S3_EXAMPLE_SECRET", *service_env("CORVANE_TEST_S3_SECRET_ACCESS_KEY")}});
  ASSERT_TRUE(server.live()) << server.log();
  const std::string key = "examples/" + std::to_string(::getpid()) + "/hello.txt";
  auto answer = server.post("/storage/objects",
                            R"({"key":")" + key + R"(","base64":")" + base64::encode("hello, bucket") + "\"}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The object where it went: at the endpoint AWS_ENDPOINT_URL_S3 names.
  EXPECT_EQ(data_of(answer, "Upload").at("data").at("upload_object").at("url"),
            bj::value(endpoint + "/" + bucket + "/" + key));
  // The object as the peer serves it.
  const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
  auto stored = http_request(std::stoi(port), "GET", "/" + bucket + "/" + key);
  EXPECT_EQ(stored.status, 200) << stored.head;
  EXPECT_EQ(stored.body, "hello, bucket");
}

// docs/sftp.md: a note written and read back on the test sshd, its host key pinned.
TEST(ExamplePages, SftpNoteIsWrittenAndReadBack) {
  REQUIRE_SERVICE_ENV(port, "CORVANE_TEST_SSH_PORT", "sshd.sh");
  const fs::path home = *service_env("CORVANE_TEST_SSH_HOME");
  const fs::path folder = home / ("example-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct stat owner{};
  ::stat(home.c_str(), &owner);
  ASSERT_EQ(::chown(folder.c_str(), owner.st_uid, static_cast<gid_t>(-1)), 0);
  TempDir dir;
  const auto config = example_copy(dir, "sftp.yaml", {{"port: 22\n", "port: " + port + "\n"}});
  ExampleServer server(config, {{"CORVANE_SFTP_EXAMPLE_HOST", "127.0.0.1"},
                                {"CORVANE_SFTP_EXAMPLE_USER", *service_env("CORVANE_TEST_SSH_USER")},
                                {"CORVANE_SFTP_EXAMPLE_PASSWORD", *service_env("CORVANE_TEST_SSH_PASSWORD")},
                                {"CORVANE_SFTP_EXAMPLE_HOST_KEY", *service_env("CORVANE_TEST_SSH_ED25519_FINGERPRINT")},
                                {"CORVANE_SFTP_EXAMPLE_DIR", folder.string()}});
  ASSERT_TRUE(server.live()) << server.log();
  auto put = server.post("/sftp/note", R"({"text":"hello over sftp"})");
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string path = (folder / "note.txt").string();
  EXPECT_EQ(bj::serialize(data_of(put, "Put").at("data")), R"({"path":")" + path + R"(","written":15})");
  auto got = server.get("/sftp/note");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(bj::serialize(data_of(got, "Get").at("data")),
            R"({"path":")" + path + R"(","size":15,"content":"hello over sftp"})");
  fs::remove_all(folder);
}

// docs/email.md: the notice reaches the SMTP peer over STARTTLS with the login.
TEST(ExamplePages, EmailNoticeIsDelivered) {
  REQUIRE_SMTP_PEER(peer);
  TempDir dir;
  const auto config = example_copy(dir, "email.yaml", {{"port: 587\n", "port: " + std::to_string(peer.starttls) + "\n"}});
  const std::string to = email::testing::unique_address("example");
  ExampleServer server(config, {{"CORVANE_EMAIL_EXAMPLE_SERVER", "127.0.0.1"},
                                {"CORVANE_EMAIL_EXAMPLE_USER", peer.user},
                                {"CORVANE_EMAIL_EXAMPLE_PASS", peer.pass},
                                {"CORVANE_EMAIL_EXAMPLE_TO", to},
                                {"SSL_CERT_FILE", *service_env("CORVANE_TEST_SMTP_CA")}});
  ASSERT_TRUE(server.live()) << server.log();
  auto answer = server.post("/email/shipped", R"({"order":"A-1"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<bj::object> delivered;
  for (int i = 0; i < 50 && delivered.empty(); ++i) {
    delivered = peer.delivered(to);
    if (delivered.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(delivered.size(), 1u) << answer.body;
  const std::string message = bj::serialize(delivered.front());
  EXPECT_NE(message.find("Order A-1 has shipped"), std::string::npos) << message;
  EXPECT_NE(message.find("Your order A-1 is on its way."), std::string::npos) << message;
}

// Every page under docs/ (the generated reference, the code map and the load figures aside) names
// the folders that implement it, and only folders of src/ and examples that exist; an example
// shown whole is the file as it is; every example is on a page or in the README.
TEST(DocsPages, NameTheirFoldersAndExistingExamples) {
  std::set<std::string> shown;
  const std::regex folder_re(R"(`src/([a-z_]+)/`)");
  const std::regex example_re(R"(examples/([a-z_-]+\.yaml))");
  // A YAML block opening with "# examples/NAME.yaml" is that file, whole and as it is.
  const std::string opening = "```yaml\n# examples/";
  auto examples_of = [&](const std::string& text, const fs::path& page) {
    for (std::sregex_iterator it(text.begin(), text.end(), example_re), end; it != end; ++it) {
      EXPECT_TRUE(fs::exists(example((*it)[1]))) << page << " shows " << (*it)[0];
      shown.insert((*it)[1]);
    }
    for (auto at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
      const auto name_end = text.find('\n', at + opening.size());
      const std::string name = text.substr(at + opening.size(), name_end - at - opening.size());
      const auto close = text.find("\n```\n", name_end);
      ASSERT_NE(close, std::string::npos) << page << ": " << name;
      EXPECT_EQ(text.substr(name_end + 1, close - name_end), read_whole(example(name)))
          << page << " shows another text than examples/" << name;
    }
  };
  std::size_t pages = 0;
  for (const auto& entry : fs::directory_iterator(source_dir() / "docs")) {
    const auto& page = entry.path();
    const std::string name = page.filename().string();
    if (page.extension() != ".md" || name == "configuration.md" || name == "architecture.md" ||
        name == "load.md") {
      continue;
    }
    ++pages;
    const std::string text = read_whole(page);
    EXPECT_NE(text.find("Implemented in "), std::string::npos) << page << " names no folder";
    std::size_t folders = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), folder_re), end; it != end; ++it) {
      ++folders;
      EXPECT_TRUE(fs::is_directory(source_dir() / "src" / (*it)[1].str())) << page << " names " << (*it)[0];
    }
    EXPECT_GT(folders, 0u) << page;
    examples_of(text, page);
  }
  EXPECT_GE(pages, 15u);
  examples_of(read_whole(source_dir() / "README.md"), source_dir() / "README.md");
  for (const auto& entry : fs::directory_iterator(source_dir() / "examples")) {
    if (entry.path().extension() != ".yaml") continue;
    EXPECT_TRUE(shown.contains(entry.path().filename().string()))
        << entry.path().filename() << " is on no page of docs/ and not in README.md";
  }
}

// The code map has a section for every folder of src/, and no table cell of it runs past 40
// words.
TEST(DocsPages, TheCodeMapHasASectionPerFolder) {
  const std::string map = read_whole(source_dir() / "docs" / "architecture.md");
  for (const auto& entry : fs::directory_iterator(source_dir() / "src")) {
    if (!entry.is_directory()) continue;
    const std::string heading = "\n### `src/" + entry.path().filename().string() + "/`";
    EXPECT_NE(map.find(heading), std::string::npos) << "docs/architecture.md has no section for "
                                                   << entry.path().filename();
  }
  std::istringstream lines(map);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("|")) continue;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '|');) {
      std::istringstream words(cell);
      const auto count = std::distance(std::istream_iterator<std::string>(words),
                                       std::istream_iterator<std::string>());
      EXPECT_LE(count, 40) << cell;
    }
  }
}

}  // namespace
}  // namespace corvane::testing
