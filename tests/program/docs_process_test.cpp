// The API documentation of a running `corvane server`: the examples' document validates as
// OpenAPI, headless Chromium renders the page with one operation per documented interface and
// asks no host but the server, and an edited configuration shows in the next document.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "process_support.hpp"
#include "support/docs_peers.hpp"

namespace corvane::testing {
namespace {

std::filesystem::path artifacts_dir() {
  auto dir = std::filesystem::path(CORVANE_EXECUTABLE).parent_path() / "test-artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<std::string> server_args(const std::filesystem::path& configs, int port) {
  return {"server", "--config-dir", configs.string(), "--address", "127.0.0.1",
          "--port", std::to_string(port), "--metrics-address", "off"};
}

// "METHOD path" of every operation in the document.
std::set<std::string> operations_of(const boost::json::value& document) {
  std::set<std::string> out;
  for (const auto& path : document.at("paths").as_object()) {
    for (const auto& op : path.value().as_object()) {
      out.insert(std::string(op.key()) + " " + std::string(path.key()));
    }
  }
  return out;
}

std::vector<std::string> chromium_args(const std::filesystem::path& chromium,
                                       const std::filesystem::path& profile) {
  // Without the background switches Chromium keeps trying outside hosts of its own.
  return {chromium.string(), "--headless", "--no-sandbox", "--disable-gpu",
          "--disable-background-networking", "--disable-component-update", "--no-first-run",
          "--user-data-dir=" + profile.string(),
          // A host name that is not loopback: the UI would ask its online validator from here.
          "--host-resolver-rules=MAP docs.test 127.0.0.1", "--virtual-time-budget=20000"};
}

TEST(DocsProcess, ExamplesRenderInChromiumAndValidate) {
  std::string missing;
  auto validator = docs::find_validator(missing);
  REQUIRE_DOCS_PEER(validator, missing);
  auto chromium = docs::find_program("chromium");
  REQUIRE_DOCS_PEER(chromium, "chromium is not installed (scripts/setup.sh --tests)");

  TempDir dir;
  const int port = free_server_port();
  Process server(server_args(docs::source_dir() / "examples", port), dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  auto answer = http_request(port, "GET", "/docs.json");
  ASSERT_EQ(answer.status, 200);
  auto checked = docs::validate_openapi(*validator, answer.body, dir.path());
  EXPECT_EQ(checked.status, 0) << checked.output;
  auto document = boost::json::parse(answer.body);
  // Every example's operations are documented (examples come and go; these are the first ones).
  const std::set<std::string> expected = operations_of(document);
  for (const char* operation : {"get /hello", "get /echo", "post /orders/total"}) {
    EXPECT_TRUE(expected.contains(operation)) << operation;
  }

  const std::string page = "http://docs.test:" + std::to_string(port) + "/documentation";
  auto args = chromium_args(*chromium, dir.path() / "profile");
  auto net_log = dir.path() / "net-log.json";
  args.push_back("--log-net-log=" + net_log.string());
  args.push_back("--dump-dom");
  args.push_back(page);
  auto rendered = docs::run_program(args, std::chrono::seconds(90));
  ASSERT_EQ(rendered.status, 0) << rendered.output;
  const std::string& dom = rendered.output;

  // One operation block per operation of the document, each under its path.
  std::regex block(R"re(class="opblock opblock-(get|post|put|patch|delete)[ "])re");
  std::set<std::string> shown;
  std::regex path_re(R"re(data-path="([^"]+)")re");
  std::size_t blocks = 0;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), block); it != std::sregex_iterator();
       ++it) {
    ++blocks;
    std::smatch path;
    std::string rest = dom.substr(static_cast<std::size_t>(it->position()), 4000);
    if (std::regex_search(rest, path, path_re)) shown.insert((*it)[1].str() + " " + path[1].str());
  }
  EXPECT_EQ(blocks, expected.size()) << dom.substr(0, 3000);
  EXPECT_EQ(shown, expected);
  EXPECT_NE(dom.find("class=\"cx-logo\""), std::string::npos);

  // Every request of the page went to the server: the page itself and what it loaded (the
  // requests whose initiator is the page). Chromium's own background requests are not the page's.
  const auto net_log_text = read_whole(net_log);
  ASSERT_FALSE(net_log_text.empty());
  const auto log = boost::json::parse(net_log_text);
  const auto start_job =
      log.at("constants").at("logEventTypes").at("URL_REQUEST_START_JOB").to_number<std::int64_t>();
  const std::string origin = "http://docs.test:" + std::to_string(port);
  std::set<std::string> page_requests;
  for (const auto& event : log.at("events").as_array()) {
    const auto& e = event.as_object();
    const auto* params_value = e.if_contains("params");
    if (e.at("type").to_number<std::int64_t>() != start_job || !params_value) continue;
    const auto& params = params_value->as_object();
    const auto* url_value = params.if_contains("url");
    if (!url_value || !url_value->is_string()) continue;
    const std::string url(url_value->get_string());
    const auto* initiator = params.if_contains("initiator");
    const auto* type = params.if_contains("request_type");
    const bool from_page =
        (initiator && initiator->is_string() && initiator->get_string() == origin) ||
        (type && type->is_string() && type->get_string() == "main frame");
    if (!from_page) continue;
    EXPECT_TRUE(url.starts_with(origin + "/")) << url;
    page_requests.insert(url.substr(origin.size()));
  }
  for (std::string loaded : {"/documentation", "/swagger-ui.css", "/swagger-ui-bundle.js",
                             "/swagger-ui-standalone-preset.js", "/docs.json"}) {
    EXPECT_TRUE(page_requests.contains(loaded)) << loaded;
  }

  // A picture of the page for people reading the test run.
  auto shot_args = chromium_args(*chromium, dir.path() / "profile-shot");
  auto shot = artifacts_dir() / "documentation.png";
  shot_args.push_back("--window-size=1280,1400");
  shot_args.push_back("--screenshot=" + shot.string());
  shot_args.push_back(page);
  auto pictured = docs::run_program(shot_args, std::chrono::seconds(90));
  EXPECT_EQ(pictured.status, 0) << pictured.output;
  EXPECT_TRUE(std::filesystem::exists(shot));
}

TEST(DocsProcess, AnEditedConfigurationShowsInTheNextDocument) {
  TempDir dir;
  auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  const std::string first = "name: watched\ndocs: true\ninterfaces:\n  first:\n    actions: []\n";
  std::ofstream(configs / "watched.yaml") << first;
  std::ofstream(configs / "plain.yaml") << "name: plain\ninterfaces:\n  plain:\n    actions: []\n";
  const int port = free_server_port();
  auto args = server_args(configs, port);
  args.push_back("--docs-title");
  args.push_back("");
  Process server(args, dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  auto document = boost::json::parse(http_request(port, "GET", "/docs.json").body);
  EXPECT_EQ(document.at("info").at("title").as_string(), "");
  EXPECT_EQ(document.at("servers").at(0).at("url").as_string(),
            "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(operations_of(document), (std::set<std::string>{"get /first"}));

  // The server answers, so its watch is set up: the edit is seen however long the machine takes
  // to reload it (how long is printed; the bound only keeps a lost edit from hanging the test).
  std::ofstream(configs / "watched.yaml")
      << first << "  second:\n    method: POST\n    actions: []\n";
  const auto edited = std::chrono::steady_clock::now();
  std::set<std::string> operations;
  while (std::chrono::steady_clock::now() - edited < std::chrono::seconds(90)) {
    operations = operations_of(boost::json::parse(http_request(port, "GET", "/docs.json").body));
    if (operations.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cout << "the edit showed in the document after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - edited).count()
            << " ms\n";
  EXPECT_EQ(operations, (std::set<std::string>{"get /first", "post /second"}));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace corvane::testing
