#pragma once
// The test process's own peak memory, for tests whose peer runs inside it.

#include <fstream>
#include <string>

namespace corvane::testing {

// VmHWM of /proc/self/status in kB; -1 when it cannot be read.
inline long own_peak_memory_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace corvane::testing
