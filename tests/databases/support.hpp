#pragma once
// Helpers of the database tests: one runtime, the log lines of the process, configurations read
// from JSON, temporary SQLite files and the test servers' URLs.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/action.hpp"
#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "core/statement_given_up.hpp"
#include "core/timeout.hpp"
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

// An action read from JSON as a configuration gives it.
inline config::Action action_of(std::string_view json_text) {
  auto value = boost::json::parse(json_text);
  config::Action action;
  config::JsonValueDeserializer reader(value);
  auto st = config::read_value(reader, action);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  return action;
}

namespace detail {
template <typename T>
boost::asio::awaitable<void> keep_given_up(boost::asio::awaitable<T> op,
                                           std::shared_ptr<std::optional<core::GivenUp>> out) {
  try {
    co_await std::move(op);
  } catch (const core::StatementGivenUp& ended) {
    *out = ended.outcome();
  }
}
}  // namespace detail

// Runs `op` and gives up on it after `limit`: how the driver said the statement ended, or
// nothing when the call ended otherwise (on its own, or without saying).
template <typename T>
std::optional<core::GivenUp> given_up_after(boost::asio::awaitable<T> op,
                                            std::chrono::milliseconds limit) {
  auto out = std::make_shared<std::optional<core::GivenUp>>();
  (void)run(core::with_timeout(detail::keep_given_up(std::move(op), out), limit));
  return *out;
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
