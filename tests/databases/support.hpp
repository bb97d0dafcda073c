#pragma once
// Helpers of the database tests: one runtime, the log lines of the process, configurations read
// from JSON, temporary SQLite files and the test servers' URLs.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "support/test_runtime.hpp"
#include "support/log_lines.hpp"
#include "support/pg_service.hpp"

namespace corvane::databases::testing {

using corvane::testing::event_fields;
using corvane::testing::LogLines;

inline core::Runtime& runtime() { return corvane::testing::test_runtime(); }

template <typename T>
T run(boost::asio::awaitable<T> task) {
  return core::block_on(runtime(), std::move(task));
}

inline std::shared_ptr<const config::IntegrationConfig> config_from(std::string_view json) {
  auto value = boost::json::parse(json);
  auto config = config::deserialize_integration_config_from_value(value);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-db-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::databases::testing
