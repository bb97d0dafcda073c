#pragma once
// Loading the configurations that --config and --config-dir name at start-up.

#include <cstddef>

namespace corvane::program {

struct Arguments;

// Loads the configuration file, then the configuration directory with its modules, into the
// configuration registry; returns how many configurations the registry holds. A failure stops the
// process through fail_start.
std::size_t load_start_configurations(const Arguments& arguments);

}  // namespace corvane::program
