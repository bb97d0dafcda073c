#pragma once
// Shared pieces of the MQTT system's tests: running a peer script of this folder with the
// system's Python (where paho-mqtt loads) and the test runtime.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_runtime.hpp"

namespace corvane::mqtt::testing {

inline std::filesystem::path tests_dir() {
  if (const char* root = std::getenv("CORVANE_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::filesystem::path(root) / "tests" / "mqtt";
  }
  return std::filesystem::path(__FILE__).parent_path();
}

// Runs "/usr/bin/python3 broker_peer.py SCENARIO V4 V5"; the script prints why it failed.
inline int run_peer(const std::string& scenario, std::uint16_t v4, std::uint16_t v5) {
  const std::string command = "/usr/bin/python3 " + (tests_dir() / "broker_peer.py").string() +
                              " " + scenario + " " + std::to_string(v4) + " " +
                              std::to_string(v5);
  return std::system(command.c_str());
}

// What a shell command writes to its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    out.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return out;
}

inline bool have_paho() {
  return std::system("/usr/bin/python3 -c 'import paho.mqtt.client' >/dev/null 2>&1") == 0;
}

}  // namespace corvane::mqtt::testing
