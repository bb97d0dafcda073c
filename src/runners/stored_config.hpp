#pragma once
// A configuration the control plane stores, made into the configuration a managed run uses, the
// same way on every road (requests, WebSocket frames, MQTT messages, scheduled and resumed runs):
// its configuration-wide markers resolved for the environment it runs in, the text read again as
// the file loader reads a resolved file (a variable that is a number or a boolean, put where text
// is expected, reads as its text there), bound to the row's organization and configuration again
// and its execution plans compiled.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "postgres/store_failure.hpp"

namespace corvane::config {
struct IntegrationConfig;
struct RunTenancy;
}  // namespace corvane::config

namespace corvane::runners {

struct StoredConfigError {
  // Which step failed: reading the document, writing it as YAML, resolving its markers, reading
  // the resolved text. Messages never quote the configuration's values.
  enum class Step { Read, Serialise, Interpolate, Reread };
  Step step;
  std::string message;
  // Set when a hosted variable of the configuration could not be read because the control plane
  // did not answer (or gave a value the node cannot open): the configuration is not prepared
  // with the marker left for its runs, which could not read it either, and its road answers
  // this failure as it answers its own lookup's.
  std::optional<postgres::LookupFailure> control_plane;
};

using PreparedConfig =
    std::expected<std::shared_ptr<const config::IntegrationConfig>, StoredConfigError>;

// From a configuration already read from its row, carrying the row's identifiers
// (`config::tenancy_of`); a configuration without an organization fails at Read.
boost::asio::awaitable<PreparedConfig> prepare_stored_config(
    std::shared_ptr<const config::IntegrationConfig> read, std::string environment);

// From the row's stored document and the row's organization and configuration.
boost::asio::awaitable<PreparedConfig> prepare_stored_config(const boost::json::value& config_json,
                                                             const config::RunTenancy& tenancy,
                                                             std::string environment);

}  // namespace corvane::runners
