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
#include "core/runtime.hpp"
#include "support/log_lines.hpp"
#include "support/test_runtime.hpp"

namespace corvane::loading::testing {

using corvane::testing::LogLines;

inline core::Runtime& runtime() { return corvane::testing::test_runtime(); }

template <class T>
T run(boost::asio::awaitable<T> task) {
  return corvane::testing::run_on_test_runtime(std::move(task));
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
