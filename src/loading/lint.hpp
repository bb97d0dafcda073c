#pragma once
// The configuration lint: mistakes the reader accepts but that make a configuration misbehave
// quietly at run time, each reported as a sentence that names the interface and action and says
// how to fix it.

#include <string>
#include <vector>

#include "config/types/integration_config.hpp"

namespace corvane::loading {

struct LintFinding {
  std::string message;
  bool warning = false;  // false: an error

  bool operator==(const LintFinding&) const = default;
};

// The findings, sorted by message bytes (stable). Never fails and never changes the configuration.
std::vector<LintFinding> lint_config(const config::IntegrationConfig& config);

// True when the text, trimmed, is "Number", "String", "Array" or "Object" in any ASCII case.
bool is_type_name(std::string_view text);

}  // namespace corvane::loading
