#pragma once
// A logger for tests: lines go to a vector instead of standard error, the clock is fixed.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/log_filter.hpp"
#include "core/logger.hpp"

namespace corvane::log::testing {

inline std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 1 / 5} + 9h + 30min + 250ms;
}

struct Capture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  Logger logger;

  explicit Capture(Filter filter)
      : logger(std::move(filter),
               [lines = lines, mutex = mutex](std::string_view line) {
                 std::lock_guard lock(*mutex);
                 lines->emplace_back(line);
               },
               fixed_time) {}

  // The "fields" object of every line, in order.
  std::vector<boost::json::object> fields() const {
    std::vector<boost::json::object> out;
    for (const auto& l : *lines) out.push_back(boost::json::parse(l).at("fields").as_object());
    return out;
  }
};

}  // namespace corvane::log::testing
