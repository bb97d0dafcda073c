#pragma once
// The configuration lint: mistakes the reader accepts but that make a configuration misbehave
// quietly at run time, each reported as a sentence that names the interface and action and says
// how to fix it.

#include <cstddef>
#include <string>
#include <string_view>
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

// A finding of a configuration file's text, with the setting it is in (its keys joined with ".",
// indexes as "[N]") and the line of the file.
struct TextFinding {
  std::string message;
  std::string path;
  std::size_t line = 0;

  bool operator==(const TextFinding&) const = default;
};

// Markers of the file's own text that cannot work: one that opens and never closes (it is sent as
// the text it is) and a pipeline step that is no filter (the marker fails each time it is
// resolved), in the order of the text. Documentation texts (`description`, `summary`, `notes`),
// script sources (`code`) and the bare form of `input` are passed over. Never fails: a text that
// is no YAML document has no findings.
std::vector<TextFinding> lint_config_text(std::string_view text);

// True when the text, trimmed, is "Number", "String", "Array" or "Object" in any ASCII case.
bool is_type_name(std::string_view text);

}  // namespace corvane::loading
