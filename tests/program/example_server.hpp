#pragma once
// A `corvane server` for the examples of the pages, as the tests of examples_process_test.cpp and
// docs_examples_test.cpp start it.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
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

 private:
  TempDir dir_;
  int http_ = 0;
  int mqtt_ = 0;
  std::optional<Process> process_;
  ::testing::AssertionResult live_ = ::testing::AssertionFailure();
};

}  // namespace corvane::testing
