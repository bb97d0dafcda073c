#pragma once
// Watching the configuration directory for the server, and the operator hint it logs when
// watching fails.

#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "loading/debounced_watcher.hpp"

namespace corvane::loading {

// "config hot-reload is disabled: ... restart it to pick up edits. " followed by the hint for the
// failure's errno: no inotify instances (EMFILE, ENOSPC), not readable (EACCES, EPERM), else none.
std::string watch_failure_message(const WatchFailure& failure);

// Sets the watch on `directory` up before it returns, so that every edit from then on is seen;
// then, on `executor`, reads again what changed since the start-up's load and follows the
// directory for as long as the process runs. A watch that cannot be set up is logged at WARN
// with the hint, and the server keeps serving the configurations it has.
void start_watching_config_dir(const boost::asio::any_io_executor& executor,
                               std::filesystem::path directory);

}  // namespace corvane::loading
