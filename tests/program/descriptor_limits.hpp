#pragma once
// Servers started with few descriptors (their limit is lowered by `child_descriptor_limit` of
// process_support.hpp): what the server holds open counted, and the undefined-behaviour
// sanitizer's one report that such a child makes told apart from every other.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace corvane::testing {

// The open descriptors of a process (-1 once it has ended).
inline int open_descriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return n;
}

// A process out of descriptors defeats one check of the undefined-behaviour sanitizer: before a
// virtual call on a type it has not seen yet it reads the object's vtable through a pipe, and
// without descriptors for the pipe it reports a sound object as one with an invalid vptr. Such a
// child goes on past a report (the CPU test reads its ticks, so without stack traces), and
// `only_vptr_reports` then checks that every report it printed is of that kind.
inline std::pair<std::string, std::string> reports_without_descriptors() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  std::string value = options ? options : "";
  if (!value.empty()) value += ':';
  return {"UBSAN_OPTIONS", value + "halt_on_error=0:print_stacktrace=0"};
}

inline ::testing::AssertionResult only_vptr_reports(const std::string& err) {
  for (auto at = err.find("runtime error:"); at != std::string::npos;
       at = err.find("runtime error:", at + 1)) {
    const auto line_end = err.find('\n', at);
    const auto note_end = err.find('\n', line_end + 1);
    const std::string report = err.substr(at, note_end - at);
    if (report.find("does not point to an object of type") == std::string::npos ||
        report.find("object has invalid vptr") == std::string::npos) {
      return ::testing::AssertionFailure() << "a sanitizer report: " << report;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::testing
