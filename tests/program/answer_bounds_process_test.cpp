// An HTTP action's answer body through `corvane server`, on every road the call may take: a
// 256 MiB answer fails with "answer body larger than N bytes" (N the node's input bound) on the
// plain road and through a `proxy` (libcurl's road), with the server's resident memory growing by
// less than 100 MB; an event stream is held to what it assembles, so 32 MiB of chat chunks that
// assemble nothing pass while a stream assembling text past the bound fails the same way. The
// answers held at once are bounded across every request, each client within its share: of 64
// answers of 15 MiB at once those past the bound fail with the node's refusal while the others
// are answered, another client's answer among them, the server's memory following the bound (the
// probe of the shared structure "Answer bytes held", docs/architecture.md).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http_client/services.hpp"
#include "owner_nodes.hpp"
#include "owner_shares.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"
#include "support/loopback_server.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the upstream sends: a head, then `unit` until `bytes` are sent (or the caller leaves),
// then `tail`.
void send_answer(Connection& c, const std::string& head, const std::string& unit,
                 std::uint64_t bytes, const std::string& tail) {
  bool open = c.send(head);
  for (std::uint64_t sent = 0; open && sent < bytes; sent += unit.size()) open = c.send(unit);
  if (open) c.send(tail);
  c.close_after = true;
}

void upstream(const SeenRequest& req, Connection& c) {
  if (req.target == "/big") {
    return send_answer(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(256 * kMiB) +
                              "\r\nContent-Type: text/plain\r\n\r\n",
                       std::string(64 * 1024, 'v'), 256 * kMiB, "");
  }
  const std::string stream_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  if (req.target == "/quiet-stream") {
    return send_answer(c, stream_head, "data: {\"choices\":[{\"delta\":{}}]}\n\n", 32 * kMiB,
                       "data: [DONE]\n\n");
  }
  const std::string delta = R"(data: {"choices":[{"delta":{"content":")" +
                            std::string(4000, 'w') + "\"}}]}\n\n";
  send_answer(c, stream_head, delta, 256 * kMiB, "data: [DONE]\n\n");
}

std::string config_for(int upstream_port, int proxy_port) {
  const std::string at = "http://127.0.0.1:" + std::to_string(upstream_port);
  std::string text = "name: answers\ninterfaces:\n";
  const auto route = [&](const std::string& name, const std::string& path,
                         const std::string& extra) {
    text += "  " + name + ":\n    route: /" + name + "\n    actions:\n      - name: Call\n" +
            "        hide_metrics: true\n        http:\n          url: " + at + path + "\n" +
            extra;
  };
  route("plain", "/big", "");
  route("proxied", "/big",
        "          proxy: http://127.0.0.1:" + std::to_string(proxy_port) + "\n");
  route("quiet", "/quiet-stream", "");
  route("talkative", "/talkative-stream", "");
  return text;
}

long resident_kb(pid_t pid) { return status_kb(pid, "VmRSS"); }

TEST(AnswerBounds, AnAnswerPastTheBoundFailsOnEveryRoad) {
  FakeServer peer(&upstream);
  const auto tinyproxy = http_client::testing::find_program("tinyproxy");
  if (tinyproxy.empty()) GTEST_SKIP() << "tinyproxy is not installed";
  TempDir dir;
  int proxy_port = 0;
  auto proxy = http_client::testing::start_on_free_port(
      [&](int port) {
        std::ofstream(dir.path() / "tinyproxy.conf")
            << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
            << "MaxClients 8\nLogLevel Critical\n"
            << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
        return std::vector<std::string>{tinyproxy, "-d", "-c",
                                        (dir.path() / "tinyproxy.conf").string()};
      },
      proxy_port);
  ASSERT_TRUE(proxy) << "tinyproxy did not start";
  const auto configs = dir.path() / "configs";
  fs::create_directory(configs);
  std::ofstream(configs / "answers.yaml") << config_for(peer.port(), proxy_port);
  const int port = free_server_port();
  std::vector<std::pair<std::string, std::string>> env;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps a quarantine of freed blocks (256 MiB) resident, which the memory checks
  // would count as what the server holds.
  const char* options = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(options ? options : "") + ":quarantine_size_mb=0");
#endif
  auto server = std::make_unique<Process>(
      std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                               "127.0.0.1", "--port", std::to_string(port), "--metrics-address",
                               "off"},
      dir.path(), env);
  ASSERT_TRUE(wait_until_live(*server, port));
  const pid_t pid = server->pid();
  // A first call settles the server's pools and buffers before memory is measured.
  ASSERT_EQ(http_request(port, "GET", "/quiet").status, 200);

  const std::string too_large = "answer body larger than 16777216 bytes";
  struct Case {
    const char* route;
    int status;
    const char* error;  // none: the call succeeds
  };
  const Case cases[] = {
      {"/plain", 500, "answer body larger than 16777216 bytes"},
      {"/proxied", 500, "answer body larger than 16777216 bytes"},
      {"/quiet", 200, nullptr},
      {"/talkative", 500, "answer body larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const long before_kb = resident_kb(pid);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = http_request(port, "GET", c.route);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const long after_kb = resident_kb(pid);
    std::cout << c.route << ": " << answer.status << " in " << took.count() << " ms, resident "
              << before_kb << " kB before, " << after_kb << " kB after\n";
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    if (c.error) {
      const auto parsed = bj::parse(answer.body);
      EXPECT_EQ(parsed.at("data").at("Call").at("error").as_string(), c.error) << answer.body;
    }
    EXPECT_LT(after_kb - before_kb, 100 * 1024);
  }
  // The peak too: no road held the answer whole on its way.
  EXPECT_LT(status_kb(pid, "VmHWM"), resident_kb(pid) + 100 * 1024);
}

// An upstream of answers of 15 MiB that sends each answer's first bytes, then the rest once the
// calls of a round have all come (or after 30 s), so that they are all under way at once.
class HeldBackAnswers {
 public:
  HeldBackAnswers()
      : peer_([this](const SeenRequest&, Connection& c) {
          const std::string unit(64 * 1024, 'f');
          const bool open =
              c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswer) +
                     "\r\nContent-Type: text/plain\r\n\r\n") &&
              c.send(unit);
          ++arrived_;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (arrived_ < round_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (open) send_answer(c, "", unit, kAnswer - unit.size(), "");
          c.close_after = true;
        }) {}
  static constexpr std::uint64_t kAnswer = 15 * kMiB;
  int port() const { return peer_.port(); }
  // The calls of this round that have come.
  int arrived() const { return arrived_; }
  // The calls of the next round.
  void start_round(int calls) {
    arrived_ = 0;
    round_ = calls;
  }

 private:
  std::atomic<int> arrived_{0};
  std::atomic<int> round_{0};
  FakeServer peer_;
};

// A GET of `target` from the client address `from`, read until the server closes.
HttpAnswer get_from(int port, const char* from, const std::string& target) {
  Client client(port, from);
  HttpAnswer answer;
  if (!client.connected() ||
      !client.send_text("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Connection: close\r\n\r\n") ||
      !client.wait_closed(std::chrono::seconds(60)))
    return answer;
  const std::string& raw = client.received();
  const auto split = raw.find("\r\n\r\n");
  if (raw.size() < 12 || split == std::string::npos) return answer;
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  answer.body = raw.substr(split + 4);
  return answer;
}

struct Senders {
  std::string address;
  int calls;
};
struct Round {
  const char* label;
  const char* route;
  std::vector<Senders> senders;
  // The address whose every call is answered, however many the others send; "": none.
  std::string answered;
  // The answers that fit at once: one for each client's share, four for the node's bound.
  int fitting;
};

// Runs each round's calls at once against a server whose node bound is 64 MiB (one client holds
// at most 16 MiB, one answer of 15 MiB at once): those past the bound fail with the node's
// refusal, never the answered address's, and the server's peak memory follows the bound.
void expect_rounds_within_the_nodes_bound(const std::vector<Round>& rounds) {
  HeldBackAnswers upstream;
  TempDir dir;
  const auto configs = dir.path() / "configs";
  fs::create_directory(configs);
  const std::string at = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/fifteen";
  // `held` answers the status alone; `known` answers the whole answer on the known road.
  std::ofstream(configs / "held.yaml")
      << "name: held\ninterfaces:\n"
      << "  held:\n    route: /held\n    actions:\n      - name: Call\n"
      << "        hide_metrics: true\n        http:\n          url: " << at << "\n"
      << "        response_on_success:\n          body: '{\"status\":a|Call::status|}'\n"
      << "  known:\n    route: /known\n    actions:\n      - name: Call\n"
      << "        http:\n          url: " << at << "\n";
  const int port = free_server_port();
  constexpr std::uint64_t kBound = 64 * kMiB;
  auto settings = freed_memory_returned_at_once();
  settings.emplace_back("CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT", std::to_string(kBound));
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off"},
                 dir.path(), settings);
  ASSERT_TRUE(wait_until_live(server, port));
  upstream.start_round(1);
  ASSERT_EQ(get_from(port, "127.0.0.1", "/held").status, 200);

  const std::string refused =
      "answer refused: the answers this node holds at once would pass its bound of 67108864 "
      "bytes, of which one client holds at most 16777216 (CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT)";
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.label);
    struct Outcome {
      std::string address;
      HttpAnswer answer;
    };
    std::vector<Outcome> outcomes;
    for (const auto& s : round.senders)
      for (int i = 0; i < s.calls; ++i) outcomes.push_back({s.address, {}});
    upstream.start_round(static_cast<int>(outcomes.size()));
    const long before_kb = reset_peak(server.pid());
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    for (auto& o : outcomes)
      callers.emplace_back([&] { o.answer = get_from(port, o.address.c_str(), round.route); });
    for (auto& t : callers) t.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const long peak_kb = status_kb(server.pid(), "VmHWM");
    int answered = 0;
    int refusals = 0;
    for (const auto& o : outcomes) {
      if (o.answer.status == 200) {
        ++answered;
        continue;
      }
      ++refusals;
      EXPECT_EQ(o.answer.status, 500) << o.address << ": " << o.answer.body.substr(0, 300);
      EXPECT_NE(o.address, round.answered) << o.answer.body.substr(0, 300);
      const auto parsed = bj::parse(o.answer.body);
      EXPECT_EQ(parsed.at("data").at("Call").at("error").as_string(), refused);
    }
    std::cout << round.label << ": " << answered << " answered, " << refusals << " refused of "
              << outcomes.size() << " in " << took.count() << " ms, resident " << before_kb
              << " kB before, peak " << peak_kb << " kB\n";
    // Every answer declares its length: those that fit are held whole from their start, the
    // others refused before their bodies are read, none of them all part-way.
    EXPECT_GE(answered, round.fitting);
    EXPECT_GE(refusals, 1);
    // What the answers hold (the body read, then its text) stays near the bound; the answers
    // held whole would take 960 MiB.
    EXPECT_LT(peak_kb - before_kb, static_cast<long>(2 * kBound / 1024));
  }
}

TEST(AnswerBounds, AnswersHeldAtOnceStayWithinTheNodesBound) {
  std::vector<Senders> many;
  for (int i = 0; i < 16; ++i) many.push_back({"127.0.0." + std::to_string(10 + i), 4});
  expect_rounds_within_the_nodes_bound({
      {"one client beside another", "/held", {{"127.0.0.2", 60}, {"127.0.0.3", 1}}, "127.0.0.3",
       2},
      {"the known road", "/known", {{"127.0.0.2", 16}, {"127.0.0.3", 1}}, "127.0.0.3", 2},
      {"sixteen clients", "/held", many, "", 4},
  });
}

// On a managed node the answers of one organization's clients hold one organization's share of
// the node's bound together (a quarter of 128 MiB, 32 MiB; each client a quarter of that but one
// answer's bound at least, 16 MiB). A's configuration believes every name its callers put in
// X-Forwarded-For (its own `trusted_proxies` take loopback), and A calls from four addresses, as
// itself and under a name of its own each: eight clients, an answer of 15 MiB each, all under way
// at once. Two of them fit and the others are refused, the refusal naming A's share, while B's
// call beside them is answered. (Counted per client alone, A's eight would hold 120 MiB of the
// 128 and B's call would be refused.)
TEST(AnswerBounds, AnOrganizationsClientsHoldOneOrganizationsShareOfTheNode) {
  TwoOrganizations n;
  if (!n.prepare()) return;
  HeldBackAnswers upstream;
  const std::string at = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/fifteen";
  const bj::object call_action{{"name", "Call"},
                               {"hide_metrics", true},
                               {"http", {{"url", at}}},
                               {"response_on_success", {{"body", "{\"status\":a|Call::status|}"}}}};
  const bj::object believing{{"source", "client"}, {"trusted_proxies", bj::array{"127.0.0.0/8"}}};
  n.deploy(configuration("answers", {{"held", posted("held", {call_action}, {{"network", believing}})}}),
           n.a.uuid);
  n.deploy(configuration("answers", {{"held", posted("held", {call_action})}}), n.b.uuid);
  if (!n.start({{"CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT", std::to_string(128 * kMiB)}})) return;
  const std::string at_a = "/" + n.a.uuid + "/production/held";
  const std::string at_b = "/" + n.b.uuid + "/production/held";
  // A first call settles the node's pools (and reads the configurations) before the round.
  upstream.start_round(1);
  ASSERT_EQ(call("POST", at_b, {}, "{}").status, 200);

  struct Caller {
    std::string address;
    Headers headers;
    Reply reply;
  };
  std::vector<Caller> callers;
  for (int k = 2; k <= 5; ++k) {
    const std::string address = "127.0.0." + std::to_string(k);
    callers.push_back({address, {}, {}});
    callers.push_back({address, {{"X-Forwarded-For", "10.9." + std::to_string(k) + ".1"}}, {}});
  }
  upstream.start_round(static_cast<int>(callers.size()) + 1);
  std::vector<std::thread> threads;
  for (auto& c : callers) {
    threads.emplace_back([&] { c.reply = call("POST", at_a, c.headers, "{}", c.address); });
  }
  const bool all_under_way = managed_mode::testing::eventually(
      [&] { return upstream.arrived() >= static_cast<int>(callers.size()); },
      std::chrono::seconds(60));
  EXPECT_TRUE(all_under_way) << upstream.arrived() << " of A's calls reached the upstream";
  const Reply b = call("POST", at_b, {}, "{}", "127.0.0.9");
  for (auto& t : threads) t.join();

  const std::string refused =
      "answer refused: the answers this node holds at once would pass its bound of 134217728 "
      "bytes, of which one organization holds at most 33554432 and one client of it 16777216 "
      "(CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT)";
  int answered = 0;
  int refusals = 0;
  for (const auto& c : callers) {
    if (c.reply.status == 200) {
      ++answered;
      continue;
    }
    EXPECT_EQ(c.reply.status, 500) << c.address << ": " << c.reply.body.substr(0, 300);
    if (c.reply.body.find(refused) != std::string::npos) ++refusals;
  }
  std::cout << "A's eight clients: " << answered << " answered, " << refusals
            << " refused at A's share; B's call: " << b.status << "\n";
  EXPECT_EQ(b.status, 200) << b.body.substr(0, 300);
  EXPECT_EQ(b.body, R"({"status":200})");
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, 2) << "A held more than its share";
  EXPECT_EQ(refusals, static_cast<int>(callers.size()) - answered);
}

}  // namespace

// One client's answers held at once fill only its share of the node's bound: another client's
// answer is read whole beside them.
CORVANE_OWNER_SHARE_PROBE(answer_bytes_held, "Answer bytes held") {
  expect_rounds_within_the_nodes_bound(
      {{"one client beside another", "/held", {{"127.0.0.2", 24}, {"127.0.0.3", 1}}, "127.0.0.3",
        2}});
}

}  // namespace corvane::testing
