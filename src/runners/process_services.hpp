#pragma once
// The process-wide pieces that the libraries reach through seams, installed once at start-up:
// configuration-wide marker expansion and the plan compiler of the loader, the pattern compiler
// that the plan and value resolution share with the assertion checks, and the variable file of
// the template engine's local "cx_var::" lookup.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/run_mode.hpp"
#include "loading/load_config.hpp"
#include "templates/unread_sources.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::template_sources {
class VariableSources;
struct ProcessFacts;
}

namespace corvane::runners {

// Call once at start-up, after the run mode is known and before the first configuration loads
// or the first `default_run_services`. The second form also hands the variable sources what the
// process knows of itself (organisation, command options, control plane, state routing).
void install_process_services(RunMode run_mode);
void install_process_services(template_sources::ProcessFacts facts);

// The variable sources of the process (their secret and hosted-variable caches are shared by
// every run); made on first use from the installed facts, else from the given run mode alone.
std::shared_ptr<template_sources::VariableSources> process_variable_sources(RunMode run_mode);

// The configuration-wide marker substitution that the loader gets, for a configuration that runs
// in `environment` (hosted variables resolve in it; empty: none given): the rewritten text with
// the values it took, or "Failed to parse config: ..." when the text is no YAML. A marker that
// does not resolve stays for the runs; one whose hosted variable the control plane could not
// give is also noted in `unread`.
boost::asio::awaitable<std::expected<loading::ExpandedText, std::string>> expand_config_globals(
    RunMode run_mode, std::string text, std::shared_ptr<const config::IntegrationConfig> config,
    std::string environment, templates::SharedUnread unread = {});

}  // namespace corvane::runners
