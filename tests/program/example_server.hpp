#pragma once
// A `corvane server` for the examples of the pages, as the tests of examples_process_test.cpp and
// docs_examples_test.cpp start it.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_support.hpp"

namespace corvane::testing {

// `corvane server` on one configuration file (or a directory of them), its HTTP and MQTT listeners
// on free loopback ports.
class ExampleServer {
 public:
  explicit ExampleServer(const std::filesystem::path& config,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
    http_ = free_server_port();
    mqtt_ = use_free_mqtt_ports(env);
    const bool many = std::filesystem::is_directory(config);
    process_.emplace(std::vector<std::string>{"server", many ? "--config-dir" : "--config",
                                              config.string(), "--address", "127.0.0.1", "--port",
                                              std::to_string(http_), "--metrics-address", "off"},
                     dir_.path(), env);
    live_ = wait_until_live(*process_, http_);
  }
  ~ExampleServer() {
    if (process_ && process_->running()) {
      process_->signal(SIGINT);
      process_->wait(std::chrono::seconds(30));
    }
  }
  const ::testing::AssertionResult& live() const { return live_; }
  int port() const { return http_; }
  int mqtt_port() const { return mqtt_; }
  pid_t pid() const { return process_->pid(); }
  std::string log() const { return process_->out() + process_->err(); }
  HttpAnswer post(const std::string& target, const std::string& body,
                  const std::string& content_type = "application/json") const {
    return http_request(http_, "POST", target, body, content_type);
  }
  HttpAnswer get(const std::string& target) const { return http_request(http_, "GET", target); }
  // The answer to one WebSocket frame on the interface's route, through the Python client the
  // tests' peers use.
  std::string ws_answer(const std::string& interface, const std::string& frame) const {
    const std::string script =
        "import asyncio, sys, websockets\n"
        "async def main():\n"
        "  async with websockets.connect('ws://127.0.0.1:" + std::to_string(http_) +
        "/ws/00000000-0000-0000-0000-000000000000/production/" + interface + "') as ws:\n"
        "    await ws.send(sys.argv[1])\n"
        "    print(await asyncio.wait_for(ws.recv(), 10))\n"
        "asyncio.run(main())\n";
    TempDir dir;
    const auto file = dir.write("frame.py", script);
    return run_command("/usr/bin/python3 " + file.string() + " '" + frame + "'").second;
  }

 private:
  TempDir dir_;
  int http_ = 0;
  int mqtt_ = 0;
  std::optional<Process> process_;
  ::testing::AssertionResult live_ = ::testing::AssertionFailure();
};

// Whether `done` holds within ten seconds, asked every 50 ms.
inline bool within_ten_seconds(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace corvane::testing
