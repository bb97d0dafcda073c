#pragma once
// The child processes of a process, read from /proc: those not yet reaped whose parent it is;
// the live members of a process group.

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "support/whole_file.hpp"

namespace corvane::testing {

// The children of `parent` whose command line holds `marked` (every child when it is empty).
inline std::set<pid_t> children_of(pid_t parent, std::string_view marked = {}) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = whole_file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t of = 0;
    fields >> state >> of;
    if (of != parent) continue;
    const std::string command_line = whole_file_text(entry.path() / "cmdline");
    if (command_line.find(marked) == std::string::npos) continue;
    out.insert(std::stoi(name));
  }
  return out;
}

// The processes of process group `group` still alive (a zombie is not: it runs nothing more).
inline std::set<pid_t> live_in_group(pid_t group) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = whole_file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    pid_t of = 0;
    fields >> state >> parent >> of;
    if (of == group && state != "Z" && state != "X") out.insert(std::stoi(name));
  }
  return out;
}

}  // namespace corvane::testing
