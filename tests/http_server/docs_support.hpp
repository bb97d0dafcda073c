/*
 * Turns YAML into shared read-only configurations: a fixture's path is resolved against the source
 * directory, its text read whole and then parsed like inline YAML. A parse error or an unknown
 * interface is recorded as a test failure and answered with an empty object, so callers can go on
 * without checking for null.
 */
#pragma once
// Configurations for the API documentation tests: read from inline YAML or from
// tests/http_server/fixtures/, and looked into by interface name.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"

namespace corvane::http_server::testing {

inline std::shared_ptr<const config::IntegrationConfig> read_config(std::string_view yaml) {
  auto config = config::read_integration_config_yaml(yaml);
  if (!config) {
    ADD_FAILURE() << config.error() << "\n" << yaml;
    return std::make_shared<const config::IntegrationConfig>();
  }
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

inline std::string source_path(const std::string& relative) {
  // Without the variable, paths are relative to the working directory.
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + relative;
}

inline std::string read_text(const std::string& path) {
  // Binary mode keeps bytes unchanged for comparisons with embedded files. A file that cannot be
  // opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::shared_ptr<const config::IntegrationConfig> read_fixture(const std::string& file) {
  return read_config(read_text(source_path("tests/http_server/fixtures/" + file)));
}

inline const config::Interface& interface_of(const config::IntegrationConfig& config,
                                             const std::string& name) {
  // Static, so the reference returned on failure stays valid.
  static const config::Interface none;
  auto it = config.interfaces.find(name);
  if (it == config.interfaces.end() || !it->second) {
    ADD_FAILURE() << "no interface " << name;
    return none;
  }
  return *it->second;
}

}  // namespace corvane::http_server::testing
