#pragma once
// The log lines of a test process: a logger that keeps every line, installed at first use for the
// rest of the process. Tests take a mark and read the events raised after it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/log_filter.hpp"
#include "core/logger.hpp"

namespace corvane::testing {

// Every log line of the process from the first use on; tests read the lines after a mark.
class LogLines {
 public:
  static LogLines& instance() {
    static LogLines* lines = [] {
      auto* l = new LogLines();
      auto logger = std::make_unique<log::Logger>(
          log::Filter::of_level(log::LevelFilter::Trace),
          [l](std::string_view line) {
            std::lock_guard lock(l->mutex_);
            l->lines_.emplace_back(line);
          },
          [] { return std::chrono::system_clock::now(); });
      log::install_global_logger(std::move(logger));
      return l;
    }();
    return *lines;
  }
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The fields of the lines since `from` whose message is `message`, with the line's "level" and
  // "target" added.
  std::vector<boost::json::object> events(std::size_t from, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<boost::json::object> out;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      auto line = boost::json::parse(lines_[i]).as_object();
      auto fields = line.at("fields").as_object();
      const auto* m = fields.if_contains("message");
      if (!m || !m->is_string() || m->as_string() != message) continue;
      fields["level"] = line.at("level");
      fields["target"] = line.at("target");
      out.push_back(std::move(fields));
    }
    return out;
  }
  // The raw lines since `from`, joined with line feeds.
  std::string text(std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = from; i < lines_.size(); ++i) out += lines_[i] + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
