#pragma once
// The organization a run acts for, decided once where the run is set up: the steps below the
// set-up read the decided value and never the entry's text again.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_mode.hpp"
#include "core/uuid.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::runners {

struct RunOrganization {
  // As stored rows, logs and peers read it: in the managed modes the canonical text of `uuid`,
  // elsewhere what the run's entry named (possibly empty, possibly no UUID).
  std::string text;
  // The UUID the organization is; none where the entry named none.
  std::optional<Uuid> uuid;
};

// The organization of a run of `config` whose entry named `requested`. A managed run acts for the
// organization `config::managed_run_organization` decides, and fails with its message where that
// refuses; elsewhere the run keeps the entry's text, with the UUID it names, if any.
std::expected<RunOrganization, std::string> decide_run_organization(
    RunMode mode, const config::IntegrationConfig& config, std::string_view requested);

}  // namespace corvane::runners
