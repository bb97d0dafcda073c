#pragma once
// Shared pieces of the loading tests: one capturing logger per test process, a runtime to drive
// coroutines, temporary directories and the fixture tree.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <unistd.h>

#include "core/block_on.hpp"
#include "core/log_filter.hpp"
#include "core/logger.hpp"
#include "core/runtime.hpp"

namespace corvane::loading::testing {

// Every line the process logs, kept for inspection. Installed on first use, at trace level.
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

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline core::Runtime& runtime() {
  static auto instance = [] {
    core::RuntimeOptions options;
    options.worker_threads = 2;
    return std::move(*core::Runtime::create(options));
  }();
  return *instance;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return core::block_on(runtime(), std::move(task));
}

inline std::filesystem::path fixtures() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "tests" / "loading" / "fixtures";
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-loading-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes the file (directories created as needed) and gives its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// A configuration with one interface.
inline std::string small_config(std::string_view name, std::string_view output = "cli") {
  return "name: " + std::string(name) + "\ninterfaces:\n  ping:\n    output: " +
         std::string(output) + "\n    actions: []\n";
}

}  // namespace corvane::loading::testing
