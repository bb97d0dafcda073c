#pragma once
// Every line the process logs, kept for inspection: one capturing logger per test process,
// installed on first use at trace level.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/log_filter.hpp"
#include "core/logger.hpp"

namespace corvane::testing {

class LogLines {
 public:
  static LogLines& get() {
    static LogLines* instance = [] {
      auto* lines = new LogLines();
      log::install_global_logger(std::make_unique<log::Logger>(
          log::Filter::of_level(log::LevelFilter::Trace),
          [lines](std::string_view line) {
            std::lock_guard lock(lines->mutex_);
            lines->lines_.emplace_back(line);
          }));
      return lines;
    }();
    return *instance;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  // The whole events (level, target, fields) whose message is `message`, in order.
  std::vector<boost::json::object> events(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<boost::json::object> out;
    for (const auto& line : lines_) {
      auto event = boost::json::parse(line).as_object();
      const auto* text = event.at("fields").as_object().if_contains("message");
      if (text && text->is_string() && text->as_string() == message) out.push_back(event);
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

// The fields of the events whose message is `message`, each with the event's "level" and "target"
// added beside them.
inline std::vector<boost::json::object> event_fields(std::string_view message) {
  std::vector<boost::json::object> out;
  for (const auto& event : LogLines::get().events(message)) {
    auto fields = event.at("fields").as_object();
    fields["level"] = event.at("level");
    fields["target"] = event.at("target");
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace corvane::testing
