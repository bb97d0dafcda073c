#pragma once
// What every request for an interface run names: the configuration, the interface, the
// environment and the run input. The requests that start a run hold it, and hand it on whole; the
// steps of a run refer to the record their run holds.

#include <memory>
#include <string>

#include "templates/run_data.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::templates {

struct RunScope {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::string interface_name;
  std::string environment;
  InputData input;
};

}  // namespace corvane::templates
