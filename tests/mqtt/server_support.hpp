#pragma once
// A real `corvane server` with its MQTT system on free ports, for the process tests of this
// folder: the proxy's two listeners, the broker's two, the HTTP port (and /mqtt on it).

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/support.hpp"
#include "program/process_support.hpp"

namespace corvane::mqtt::testing {

inline constexpr std::string_view kSensorsConfig = R"(name: sensors
interfaces:
  readings:
    mqtt: new
    public: true
    actions:
      - name: Republish
        mqtt_publish:
          topics: production/readings/latest
          qos: 1
)";

struct MqttServerOptions {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;  // after the ports and the configuration directory
  // The setting of a port the test leaves taken (empty: none), so that its listener cannot bind.
  std::string taken;
  // Runs in the child before the program starts (a lower descriptor limit).
  std::function<void()> in_child;
};

class MqttServer {
 public:
  MqttServer(const corvane::testing::TempDir& dir, MqttServerOptions options) {
    using corvane::testing::PortHolder;
    PortHolder http;
    http_ = http.port();
    auto env = std::move(options.env);
    const std::pair<const char*, int*> ports[] = {{"CX_MQTT_V4_PORT", &v4_},
                                                  {"CX_MQTT_V5_PORT", &v5_},
                                                  {"CX_MQTT_V4_BACKEND_PORT", &b4_},
                                                  {"CX_MQTT_V5_BACKEND_PORT", &b5_}};
    for (std::size_t i = 0; i < 4; ++i) {
      *ports[i].second = held_[i].emplace().port();
      env.emplace_back(ports[i].first, std::to_string(*ports[i].second));
    }
    env.emplace_back("CX_MQTT_MAX_CONNECTIONS_PER_ORG", "10");
    http.release();
    std::vector<int> listeners;
    for (std::size_t i = 0; i < 4; ++i) {
      if (options.taken == ports[i].first) continue;
      held_[i].reset();
      listeners.push_back(*ports[i].second);
    }
    std::filesystem::create_directories(dir.path() / "configs");
    std::ofstream(dir.path() / "configs" / "sensors.yaml") << kSensorsConfig;
    std::vector<std::string> args{"server", "--config-dir", (dir.path() / "configs").string(),
                                  "--port", std::to_string(http_)};
    args.insert(args.end(), options.args.begin(), options.args.end());
    process_.emplace(args, dir.path(), env, options.in_child);
    // The start-up pauses 3 s before the proxy accepts. Each listener starts on its own, so on a
    // loaded machine one can come up after another: every one a test may use is awaited (not the
    // one the test holds), for as long as the process runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const int port : listeners) {
      while (!RawSocket(port).connected() && process_->running() &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  int http() const { return http_; }
  int v4() const { return v4_; }
  int v5() const { return v5_; }
  int backend_v4() const { return b4_; }
  int backend_v5() const { return b5_; }
  corvane::testing::Process& process() { return *process_; }
  std::string log() { return process_->out() + process_->err(); }

 private:
  int http_ = 0;
  int v4_ = 0;
  int v5_ = 0;
  int b4_ = 0;
  int b5_ = 0;
  std::optional<corvane::testing::PortHolder> held_[4];  // the taken one held while the server runs
  std::optional<corvane::testing::Process> process_;
};

}  // namespace corvane::mqtt::testing
