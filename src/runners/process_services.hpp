#pragma once
// The process-wide pieces that the libraries reach through seams, installed once at start-up:
// configuration-wide marker expansion and the plan compiler of the loader, and the pattern
// compiler that the plan and value resolution share with the assertion checks.

#include <memory>

#include "core/run_mode.hpp"

namespace corvane::template_sources {
class VariableSources;
}

namespace corvane::runners {

// Call once at start-up, after the run mode is known and before the first configuration loads.
void install_process_services(RunMode run_mode);

// The variable sources of the process (their secret and hosted-variable caches are shared by
// every run); made on first use with the given run mode.
std::shared_ptr<template_sources::VariableSources> process_variable_sources(RunMode run_mode);

}  // namespace corvane::runners
