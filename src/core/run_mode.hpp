#pragma once
// The run mode of the process, chosen once at start-up from CX_RUN_MODE or an opened sealed bundle.

#include <cstdint>
#include <string_view>

namespace corvane {

enum class RunMode : std::uint8_t {
  Unset = 0,
  Server = 1,
  Container = 2,
  Cli = 3,
  LambdaPlain = 4,    // known to the log label only: "lambda"
  LambdaManaged = 5,  // known to the log label only: "cx.lambda"
  ManagedServer = 6,
  ManagedContainer = 7,
  Lambda = 11,
};

// The managed run modes, where runs act for the organization their caller was authenticated for.
constexpr bool is_managed_run_mode(RunMode mode) {
  return mode == RunMode::ManagedServer || mode == RunMode::ManagedContainer ||
         mode == RunMode::LambdaManaged;
}

// The managed server: the one managed mode that serves, with the control plane behind it.
constexpr bool is_managed_server(RunMode mode) { return mode == RunMode::ManagedServer; }

// A managed node, server or container: the two managed modes a process is started in.
constexpr bool is_managed_node(RunMode mode) {
  return mode == RunMode::ManagedServer || mode == RunMode::ManagedContainer;
}

// The self-hosted server (the `server` command).
constexpr bool is_self_hosted_server(RunMode mode) { return mode == RunMode::Server; }

// The self-hosted commands that read their configurations from files: `server` and `cli`.
constexpr bool is_self_hosted_command(RunMode mode) {
  return mode == RunMode::Server || mode == RunMode::Cli;
}

// The label logging reports for a mode. The run mode chosen from CX_RUN_MODE=LAMBDA (11) is
// labelled "unknown"; only the two lambda values no caller produces have lambda labels.
constexpr std::string_view run_mode_label(RunMode mode) {
  switch (mode) {
    case RunMode::Server: return "server";
    case RunMode::Cli: return "cli";
    case RunMode::ManagedServer: return "cx.server";
    case RunMode::ManagedContainer: return "cx.container";
    case RunMode::LambdaPlain: return "lambda";
    case RunMode::LambdaManaged: return "cx.lambda";
    default: return "unknown";
  }
}

}  // namespace corvane
