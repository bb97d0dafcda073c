#pragma once
// The child processes of a process, read from /proc: those not yet reaped whose parent it is;
// the process group of a process and the live members of a group.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "support/whole_file.hpp"

namespace corvane::testing {

// What /proc/<pid>/stat says of a process: its state letter, its parent and its process group.
struct ProcStat {
  std::string state;
  pid_t parent = 0;
  pid_t group = 0;
};

inline std::optional<ProcStat> proc_stat(const std::filesystem::path& process_dir) {
  const std::string stat = whole_file_text(process_dir / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  ProcStat read;
  fields >> read.state >> read.parent >> read.group;
  return read;
}

// Each process directory of /proc with what its stat says.
template <typename Visit>
void each_process(Visit visit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = proc_stat(entry.path())) visit(std::stoi(name), entry.path(), *stat);
  }
}

// The children of `parent` whose command line holds `marked` (every child when it is empty).
inline std::set<pid_t> children_of(pid_t parent, std::string_view marked = {}) {
  std::set<pid_t> out;
  each_process([&](pid_t pid, const std::filesystem::path& dir, const ProcStat& stat) {
    if (stat.parent != parent) return;
    const std::string command_line = whole_file_text(dir / "cmdline");
    if (command_line.find(marked) == std::string::npos) return;
    out.insert(pid);
  });
  return out;
}

// The process group of a process that has not been reaped; 0 when it is gone.
inline pid_t group_of(pid_t pid) {
  auto stat = proc_stat("/proc/" + std::to_string(pid));
  return stat ? stat->group : 0;
}

// The processes of process group `group` still alive (a zombie is not: it runs nothing more).
inline std::set<pid_t> live_in_group(pid_t group) {
  std::set<pid_t> out;
  each_process([&](pid_t pid, const std::filesystem::path&, const ProcStat& stat) {
    if (stat.group == group && stat.state != "Z" && stat.state != "X") out.insert(pid);
  });
  return out;
}

}  // namespace corvane::testing
