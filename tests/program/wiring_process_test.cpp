// What the start-up of `server` and `cli` connects, seen from outside the executable: the
// "cx_var::" sources (the variable file and the environment, with and without a `global:` block,
// hosted variables from the control plane's API and their refresh after the housekeeping sweep),
// the clustered-mode warning, the server's start-up order, the cli run's request counter, its
// databases and its UDP port, and the start-up self-check of both modes.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "log_events.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"

namespace corvane::testing {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The position of the first event with this message; -1 when there is none.
long position_of(const std::string& err, std::string_view message) {
  const auto events = log_events(err);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (message_of(events[i]) == message) return static_cast<long>(i);
  }
  return -1;
}

constexpr std::string_view kAllFilled = "start-up self-check: every seam is filled";
constexpr std::string_view kLeftEmpty = "start-up self-check: seams left empty";

// The self-check ran and found every seam of the mode filled.
void expect_seams_filled(const std::string& err, std::string_view mode) {
  const auto filled = events_named(err, kAllFilled);
  ASSERT_EQ(filled.size(), 1u) << err;
  EXPECT_EQ(filled[0].at("fields").at("run_mode").as_string(), mode);
  EXPECT_TRUE(events_named(err, kLeftEmpty).empty()) << err;
}

// --- cx_var:: from the variable file and from the environment ---------------------------------

constexpr const char* kVariablesWithGlobal = R"(name: vars
global:
  variables:
    region: eu
interfaces:
  show:
    actions:
      - name: V
        hide_metrics: true
        json_output: {file: "a|cx_var::from_file|", env: "a|cx_var::x|", region: "a|var::region|"}
)";

constexpr const char* kVariablesWithoutGlobal = R"(name: vars
interfaces:
  show:
    actions:
      - name: V
        hide_metrics: true
        json_output: {file: "a|cx_var::from_file|", env: "a|cx_var::x|"}
)";

TEST(WiredCli, HostedVariablesResolveFromTheFileAndTheEnvironment) {
  TempDir dir;
  const auto file = dir.write("variables.yaml", "FROM_FILE: filed\nother: 2\n");
  struct Case {
    const char* name;
    const char* config;
    const char* expected;
  };
  // Both forms read their own sets; a configuration without `global:` reads its hosted variables
  // all the same.
  const Case cases[] = {
      {"with global", kVariablesWithGlobal,
       R"({"data":{"V":{"data":{"file":"filed","env":1,"region":"eu"}}}})"},
      {"without global", kVariablesWithoutGlobal,
       R"({"data":{"V":{"data":{"file":"filed","env":1}}}})"},
  };
  for (const auto& c : cases) {
    const auto config = dir.write("config.yaml", c.config);
    Process run({"cli", "--config", config.string(), "--interface", "show"}, dir.path(),
                Env{{"CORVANE__CX_VAR_FILE", file.string()}, {"CORVANE__CX_VAR__X", "1"}});
    ASSERT_EQ(run.wait(), 0) << c.name << run.err();
    EXPECT_EQ(run.out(), std::string(c.expected) + "\n") << c.name << "\n" << run.err();
    EXPECT_TRUE(events_named(run.err(), "CORVANE__CX_VAR_FILE could not be read; no variables "
                                        "loaded from it")
                    .empty())
        << c.name;
  }
}

TEST(WiredCli, AMissingVariableFileIsWarnedAboutOnce) {
  TempDir dir;
  const auto config = dir.write("config.yaml", kVariablesWithoutGlobal);
  const std::string missing = (dir.path() / "nowhere.yaml").string();
  Process run({"cli", "--config", config.string(), "--interface", "show"}, dir.path(),
              Env{{"CORVANE__CX_VAR_FILE", missing}, {"CORVANE__CX_VAR__X", "1"}});
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), "{\"data\":{\"V\":{\"data\":{\"file\":null,\"env\":1}}}}\n") << run.err();
  const auto warned =
      events_named(run.err(), "CORVANE__CX_VAR_FILE could not be read; no variables loaded from it");
  ASSERT_EQ(warned.size(), 1u) << run.err();
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("target"), "corvane_interpolate::variable");
  EXPECT_EQ(warned[0].at("fields").at("path").as_string(), missing);
}

// --- the cli run: its databases, its request counter, its self-check -------------------------

// A TCP peer that takes connections and closes them at once, counting them.
class CountingPeer {
 public:
  CountingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        ++accepted_;
        ::close(client);
      }
    });
  }
  ~CountingPeer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(WiredCli, AnUnknownInterfaceDialsNoDatabaseAndARunIsCounted) {
  CountingPeer database;
  TempDir dir;
  const auto config = dir.write(
      "config.yaml",
      "name: counted\nglobal:\n  databases:\n    main:\n      driver: postgres\n"
      "      conn_string: postgres://u:p@127.0.0.1:" +
          std::to_string(database.port()) +
          "/db?connect_timeout=5\n"
          "interfaces:\n  hello:\n    actions:\n      - name: Hi\n        hide_metrics: true\n"
          "        json_output: {hi: 1}\n");

  Process unknown({"cli", "--config", config.string(), "--interface", "nope"}, dir.path());
  EXPECT_EQ(unknown.wait(), 1) << unknown.err();
  EXPECT_EQ(events_named(unknown.err(), "interface not found").size(), 1u) << unknown.err();
  EXPECT_EQ(database.accepted(), 0) << "no database is dialled for an unknown interface";

  Process known({"cli", "--config", config.string(), "--interface", "hello", "--log-level",
                 "trace", "--staging", "true"},
                dir.path());
  ASSERT_EQ(known.wait(), 0) << known.err();
  EXPECT_EQ(known.out(), "{\"data\":{\"Hi\":{\"data\":{\"hi\":1}}}}\n");
  EXPECT_GE(database.accepted(), 1) << "the configuration's database is opened before the run";
  expect_seams_filled(known.err(), "cli");

  // One "count", the "ms" and one latency bin, all under the cli's labels.
  std::vector<std::string> metrics;
  for (const auto& sample : events_named(known.err(), "request counter sample")) {
    const auto& fields = sample.at("fields").as_object();
    EXPECT_EQ(fields.at("family"), "config_run");
    EXPECT_EQ(fields.at("configuration"), "counted");
    EXPECT_EQ(fields.at("environment"), "staging");
    EXPECT_EQ(fields.at("mode"), "unmanaged");
    EXPECT_EQ(fields.at("organization"), "unknown");
    EXPECT_EQ(fields.at("region"), "hello");
    EXPECT_EQ(fields.at("origin"), "cli");
    metrics.emplace_back(fields.at("metric").as_string());
    if (fields.at("metric") == "count") {
      EXPECT_EQ(fields.at("value"), 1);
    }
  }
  ASSERT_EQ(metrics.size(), 3u) << known.err();
  EXPECT_EQ(metrics[0], "count");
  EXPECT_EQ(metrics[1], "ms");
  EXPECT_TRUE(metrics[2].starts_with("ms_bin_")) << metrics[2];
  // The clustered-mode warning belongs to `server`.
  EXPECT_TRUE(events_named(known.err(), "CORVANE__CLUSTERED is set but state has no durable "
                                        "backend, so it is in-memory: per-process, lost on "
                                        "restart, and NOT shared between nodes. Every node would "
                                        "keep its own cursors and dedupe sets \u2014 polling "
                                        "would re-process the same records once per node. State "
                                        "WRITES will be rejected until you point "
                                        "CORVANE__DATABASE_URL at a shared Postgres. Ignore this "
                                        "if your configs do not use state.")
                  .empty());
}

// A run whose UDP metrics port is taken warns naming `--udp-port`, which `cli` takes: a run
// given another port, or 0 for any free one, binds without the warning.
TEST(WiredCli, ARunTakesTheUdpPortItIsGiven) {
  const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));
  TempDir dir;
  const auto config = dir.write("config.yaml",
                                "name: udp\ninterfaces:\n  hello:\n    actions:\n      - name: Hi\n"
                                "        hide_metrics: true\n        json_output: {hi: 1}\n");
  const std::string warning =
      "failed to bind udp metrics socket; metrics egress disabled for this instance (set "
      "--udp-port to a free port to enable it)";
  Process clash({"cli", "--config", config.string(), "--interface", "hello", "--udp-port", port},
                dir.path());
  ASSERT_EQ(clash.wait(), 0) << clash.err();
  const auto warned = events_named(clash.err(), warning);
  ASSERT_EQ(warned.size(), 1u) << clash.err();
  EXPECT_EQ(warned[0].at("fields").at("port"), std::stoi(port));
  Process free({"cli", "--config", config.string(), "--interface", "hello", "--udp-port", "0"},
               dir.path());
  ASSERT_EQ(free.wait(), 0) << free.err();
  EXPECT_EQ(free.out(), "{\"data\":{\"Hi\":{\"data\":{\"hi\":1}}}}\n");
  EXPECT_TRUE(events_named(free.err(), warning).empty()) << free.err();
  ::close(taken);
}

// The server holds its UDP metrics port on every IPv4 interface, whatever its --address: the
// socket reads nothing and sends nothing, it only keeps the port from a second instance.
TEST(WiredServer, HoldsTheUdpPortOnEveryInterface) {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  const int udp = ntohs(address.sin_port);
  ::close(probe);
  TempDir dir;
  const auto config = dir.write("config.yaml",
                                "name: udp\ninterfaces:\n  hello:\n    actions:\n      - name: Hi\n"
                                "        hide_metrics: true\n        json_output: {hi: 1}\n");
  const int port = free_server_port();
  Process server({"server", "--config", config.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off", "--udp-port",
                  std::to_string(udp)},
                 dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "00000000:%04X", udp);
  EXPECT_NE(read_whole("/proc/net/udp").find(wanted), std::string::npos)
      << wanted << "\n" << read_whole("/proc/net/udp");
  server.signal(SIGINT);
  server.wait();
}

// --- the server's start-up -----------------------------------------------------------------

constexpr std::string_view kClusteredWarning =
    "CORVANE__CLUSTERED is set but state has no durable backend, so it is in-memory: per-process, "
    "lost on restart, and NOT shared between nodes. Every node would keep its own cursors and "
    "dedupe sets \u2014 polling would re-process the same records once per node. State WRITES "
    "will be rejected until you point CORVANE__DATABASE_URL at a shared Postgres. Ignore this if "
    "your configs do not use state.";

TEST(WiredServer, StartsItsPartsInOrderAndWarnsAClusterWithoutDurableState) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/hello.yaml",
            "name: hello\ninterfaces:\n  hi:\n    method: GET\n    route: /hi\n    actions:\n"
            "      - name: Hi\n        hide_metrics: true\n        json_output: {hi: 1}\n");
  // The cluster switch comes from the --dotenv file, which the environment does not define.
  const auto dotenv = dir.write("cluster.env", "CORVANE__CLUSTERED=true\n");
  const int port = free_server_port();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "127.0.0.1:0", "--log-level", "debug",
                  "--dotenv", dotenv.string()},
                 dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  EXPECT_EQ(http_request(port, "GET", "/hi").status, 200);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
  const std::string err = server.err();

  const auto warned = events_named(err, kClusteredWarning);
  ASSERT_EQ(warned.size(), 1u) << err;
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("target"), "corvane_state");

  const auto poller = events_named(err, "starting config poller");
  ASSERT_EQ(poller.size(), 1u) << err;
  EXPECT_EQ(poller[0].at("level"), "INFO");
  EXPECT_EQ(poller[0].at("target"), "corvane_configs::poller");
  const auto scheduler = events_named(err, "self-hosted scheduler started");
  ASSERT_EQ(scheduler.size(), 1u) << err;
  EXPECT_EQ(scheduler[0].at("target"), "corvane_scheduler");

  // The order of the start-up: after "starting up", the warning; then the server's own steps,
  // the metrics listener last, once the routes are built.
  const char* order[] = {"starting up",
                         kClusteredWarning.data(),
                         "starting api server",
                         "self-hosted scheduler started",
                         "starting config poller",
                         kAllFilled.data(),
                         "serving Prometheus /metrics"};
  long last = -1;
  for (const char* message : order) {
    const long at = position_of(err, message);
    EXPECT_GT(at, last) << message << "\n" << err;
    last = at;
  }
  expect_seams_filled(err, "server");
}

// --- hosted variables from the control plane's API ---------------------------------------------

constexpr const char* kOrganization = "8d9e0f4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// A control-plane API that fails its first answer (so the value is not fixed into the
// configuration when it loads) and then answers the current value.
struct VariableApi {
  std::mutex mutex;
  std::string value = "v1";
  bool failing = false;  // every answer fails
  std::vector<SeenRequest> seen;
  FakeServer server{[this](const SeenRequest& request, Connection& c) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    if (seen.size() == 1 || failing) {
      c.reply(503, "{}");
      return;
    }
    c.reply(200, "{\"result\":\"" + value + "\"}", {{"content-type", "application/json"}});
  }};
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

class HostedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto state = dir_.path() / "state";
    std::filesystem::create_directories(state);
    dir_.write("state/credentials.json",
               std::string(R"({"api_key":"cx_key_1","organization_uuid":")") + kOrganization +
                   R"(","organization_name":null,"created_at":0})");
    config_ = dir_.write("hosted.yaml",
                         "name: hosted\ninterfaces:\n  token:\n    method: GET\n    route: /token\n"
                         "    actions:\n      - name: T\n        hide_metrics: true\n"
                         "        json_output: {token: \"a|cx_var::token|\"}\n");
    port_ = free_server_port();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config", config_.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port_), "--metrics-address",
                                 "off"},
        dir_.path(),
        Env{{"CORVANE_STATE_DIR", state.string()}, {"CORVANE_API_BASE", api_.server.url("")}});
    ASSERT_TRUE(wait_until_live(*server_, port_)) << server_->err();
  }
  std::string token() {
    auto answer = http_request(port_, "GET", "/token");
    EXPECT_EQ(answer.status, 200) << answer.body;
    boost::system::error_code ec;
    auto body = boost::json::parse(answer.body, ec);
    if (ec) return "unreadable: " + answer.body;
    return boost::json::serialize(body.at("data").at("T").at("data").at("token"));
  }

  TempDir dir_;
  std::filesystem::path config_;
  VariableApi api_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(HostedServer, AskTheControlPlaneOnceWhileTheAnswerIsKept) {
  EXPECT_EQ(token(), "\"v1\"");
  EXPECT_EQ(token(), "\"v1\"");
  // One refused ask while the configuration loaded, one that answered.
  ASSERT_EQ(api_.count(), 2u) << server_->err();
  std::lock_guard lock(api_.mutex);
  for (const auto& request : api_.seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/variable");
    EXPECT_EQ(request.get("content-type"), "application/json");
    EXPECT_EQ(request.body, std::string(R"({"api_key":"cx_key_1","org_uuid":")") + kOrganization +
                                R"(","name":"token"})");
  }
}

// A variable the API does not give fails the run with the outage answer, its cause in the log: it
// never reads as null.
TEST_F(HostedServer, AVariableTheApiDoesNotGiveFailsTheRunNeverNull) {
  {
    std::lock_guard lock(api_.mutex);
    api_.failing = true;
  }
  const auto answer = http_request(port_, "GET", "/token");
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(answer.body, R"({"error":"configuration store unavailable, try again later"})");
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(std::chrono::seconds(30)), 0);
  const std::string log = server_->err();
  EXPECT_NE(log.find(R"("message":"configuration store unavailable")"), std::string::npos) << log;
  EXPECT_NE(log.find("hosted variable 'token': unexpected HTTP status 503"), std::string::npos)
      << log;
}

// The housekeeping sweeps answers kept 60 seconds or more, once a minute: a changed value is seen
// within about two minutes.
TEST_F(HostedServer, AChangedValueIsSeenAfterTheSweep) {
  EXPECT_EQ(token(), "\"v1\"");
  {
    std::lock_guard lock(api_.mutex);
    api_.value = "v2";
  }
  EXPECT_EQ(token(), "\"v1\"") << "kept until the sweep";
  std::string seen;
  for (int i = 0; i < 150 && seen != "\"v2\""; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    seen = token();
  }
  EXPECT_EQ(seen, "\"v2\"") << server_->err();
  EXPECT_EQ(api_.count(), 3u);
}

}  // namespace
}  // namespace corvane::testing
