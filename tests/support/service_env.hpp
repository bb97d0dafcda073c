#pragma once
// Settings of the services that scripts/test.sh starts (scripts/services/<name>.sh prints them as
// exports). Without one a test skips when run by hand and fails when the suite runs with its
// services (CORVANE_TEST_SERVICES_REQUIRED). Also a capture of the process's log lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log_filter.hpp"
#include "core/logger.hpp"

namespace corvane::testing {

inline std::optional<std::string> service_env(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

inline bool test_services_required() {
  const char* v = std::getenv("CORVANE_TEST_SERVICES_REQUIRED");
  return v && *v && std::string(v) != "0";
}

// Every log line of the process from the first call on (the process-wide logger is installed
// once, at debug level).
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      auto logger = std::make_unique<log::Logger>(
          log::Filter::of_level(log::LevelFilter::Debug),
          [c](std::string_view line) {
            std::lock_guard lock(c->mutex_);
            c->lines_.emplace_back(line);
          });
      log::install_global_logger(std::move(logger));
      return c;
    }();
    return *capture;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines_with(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing

// Binds `var` to the value of the environment variable, or skips (fails when services are
// required) naming the script that provides it.
#define REQUIRE_SERVICE_ENV(var, name, script)                                              \
  auto var##_opt = ::corvane::testing::service_env(name);                                   \
  if (!var##_opt) {                                                                         \
    if (::corvane::testing::test_services_required()) {                                     \
      FAIL() << name " is not set: scripts/services/" script " did not provide it";         \
    }                                                                                       \
    GTEST_SKIP() << "no " name ": run scripts/test.sh (scripts/services/" script ")";       \
  }                                                                                         \
  const std::string var = *var##_opt
