#pragma once
// Helpers of the deferred tests: the process logger's lines, a stand-in connector kind whose
// behaviour each item picks, and configurations read from JSON.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/log_filter.hpp"
#include "core/logger.hpp"
#include "deferred/services.hpp"
#include "runners/support.hpp"

namespace corvane::deferred::testing {

using runners::testing::runtime;

// The lines of the process logger (debug and up), installed by the first caller.
class LogLines {
 public:
  // Never destroyed: the test runtime's threads may still log while the process exits.
  static LogLines& get() {
    static auto& lines = *new LogLines;
    return lines;
  }
  std::size_t count(std::string_view fragment) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(fragment) != std::string::npos;
    }));
  }
  std::vector<std::string> matching(std::string_view fragment) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(fragment) != std::string::npos) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  LogLines() {
    log::install_global_logger(std::make_unique<log::Logger>(
        log::Filter::of_level(log::LevelFilter::Debug), [this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        }));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The `database` row stands in for a connector: the request body (a lookup item) says what the
// action does: {"status": n} fails with that status, {"sleep_ms": n} waits first; the body itself
// is the answer otherwise. It also counts the runs in
// progress at once.
struct StandInKind {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::string> organizations;  // of each call's run
};

inline std::shared_ptr<runners::RunServices> services_with(std::shared_ptr<StandInKind> kind,
                                                           RunMode mode = RunMode::Cli) {
  auto services = deferred_run_services(mode);
  services->executor(runners::ActionKind::Database) =
      [kind](runners::Attempt& a) -> boost::asio::awaitable<void> {
    ++kind->calls;
    {
      std::lock_guard lock(kind->mutex);
      kind->organizations.push_back(a.run.organization.text);
    }
    const int now = ++kind->in_flight;
    int seen = kind->most.load();
    while (now > seen && !kind->most.compare_exchange_weak(seen, now)) {
    }
    boost::json::value body = a.run.input && a.run.input->body ? *a.run.input->body : nullptr;
    const auto* o = body.if_object();
    if (o && o->contains("sleep_ms")) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(o->at("sleep_ms").to_number<int>()));
      auto wait = timer.async_wait(boost::asio::use_awaitable);
      try {
        co_await std::move(wait);
      } catch (...) {
        --kind->in_flight;
        throw;
      }
    }
    --kind->in_flight;
    if (o && o->contains("status")) {
      a.record.error = "failed on purpose";
      a.record.http_code = static_cast<std::uint16_t>(o->at("status").to_number<int>());
    } else {
      a.record.set_data(std::move(body));
    }
  };
  return services;
}

inline std::shared_ptr<const config::IntegrationConfig> config_from(std::string_view json) {
  return runners::testing::config_from(json);
}

}  // namespace corvane::deferred::testing
