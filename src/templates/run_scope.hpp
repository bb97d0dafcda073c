#pragma once
// What every request for an interface run names: the configuration, the interface, the
// environment and the run input. The requests that start a run hold it, and hand it on whole; the
// steps of a run refer to the record their run holds.

#include <memory>
#include <string>

#include "templates/run_data.hpp"
#include "templates/unread_sources.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::templates {

struct RunScope {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::string interface_name;
  std::string environment;
  InputData input;
  // The run's note of a trusted value it could not read; the interface run makes one when its
  // caller gave none, and a caller that gives one learns from it why the run failed.
  SharedUnread unread;
};

}  // namespace corvane::templates
