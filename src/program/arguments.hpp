#pragma once
// The parsed options of the process and the process-wide cells the dispatcher fills once at
// start-up and every part of the engine may read afterwards, from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/run_mode.hpp"

namespace corvane::program {

struct ParsedCommandLine;

struct Arguments {
  RunMode run_mode = RunMode::Unset;  // the mode the main task chose, not the effective one
  std::optional<std::string> api_key;
  // The organization of the stored login when its key is the one in use: the process's own
  // organization (hosted variables, `org_uuid`, publishes of runs that carry none).
  std::optional<std::string> organization;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::string> config_ids;
  std::optional<std::int32_t> port;
  std::optional<std::string> address;
  std::optional<std::string> interface;
  std::optional<bool> run_tests;
  std::optional<bool> staging;
  std::optional<std::string> otel_endpoint;
  std::optional<std::int32_t> udp_port;
  std::optional<std::string> docs_title;
  std::optional<std::string> docs_description;
  std::optional<std::string> metrics_address;

  bool operator==(const Arguments&) const = default;
};

// Copies the options of the chosen subcommand (`server` or `cli`) into a record; `api_key`,
// `config_ids` and `otel_endpoint` are left for the start-up sequence to fill.
Arguments arguments_from(RunMode run_mode, RunMode effective, const ParsedCommandLine& parsed);

// Set-once cells. A second store is a programming error: it writes a message and aborts.
void store_run_mode(RunMode mode);

void store_arguments(Arguments arguments);
// The stored record, or nullptr before the dispatcher stored it.
const Arguments* stored_arguments();

}  // namespace corvane::program
