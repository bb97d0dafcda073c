/*
 * Loads YAML fixtures for the plan tests and looks up their interfaces; problems are recorded as
 * test failures, and a default object is returned so that the caller can go on.
 */
#pragma once
// Reads a configuration of tests/plan/fixtures/ with the configuration reader.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"

namespace corvane::plan::testing {

inline config::IntegrationConfig read_fixture(const std::string& file) {
  // Without this variable the path is relative to the working directory, which then has to be the
  // source root.
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/tests/plan/fixtures/" + file;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto config = config::read_integration_config_yaml(text.str());
  if (!config) ADD_FAILURE() << path << ": " << config.error();
  return config ? std::move(*config) : config::IntegrationConfig{};
}

inline const config::Interface& interface_of(const config::IntegrationConfig& c,
                                             const std::string& name) {
  // Static, because the returned reference must outlive the call.
  static const config::Interface none;
  auto it = c.interfaces.find(name);
  if (it == c.interfaces.end()) {
    ADD_FAILURE() << "no interface " << name;
    return none;
  }
  return *it->second;
}

}  // namespace corvane::plan::testing
