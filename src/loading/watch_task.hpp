#pragma once
// The task that watches the configuration directory for the server, and the operator hint it
// logs when watching fails.

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "loading/debounced_watcher.hpp"

namespace corvane::loading {

// Watches a directory until the watcher stops; the failure carries the errno when the operating
// system refused.
using DirectoryWatcher =
    std::function<boost::asio::awaitable<std::expected<void, WatchFailure>>(std::string)>;

// "config hot-reload is disabled: ... restart it to pick up edits. " followed by the hint for the
// failure's errno: no inotify instances (EMFILE, ENOSPC), not readable (EACCES, EPERM), else none.
std::string watch_failure_message(const WatchFailure& failure);

// Runs the watcher on `directory` to its end; a failure is logged at WARN with the hint and the
// server keeps serving the configurations it has.
boost::asio::awaitable<void> watch_config_dir_task(DirectoryWatcher watch, std::string directory);

}  // namespace corvane::loading
