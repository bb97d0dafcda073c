#pragma once
// Loading the configurations that --config and --config-dir name at start-up.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace corvane::program {

struct Arguments;

// Loads the configuration file, or the configuration directory with its modules, into the
// configuration registry; gives how many configurations the registry holds. A failure stops the
// process through fail_start (or fail_config_file for a file of the directory).
boost::asio::awaitable<std::size_t> load_start_configurations(const Arguments& arguments);

}  // namespace corvane::program
