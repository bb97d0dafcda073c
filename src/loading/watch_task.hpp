#pragma once
// The task that watches the configuration directory for the server, and the operator hint it
// logs when watching fails.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::loading {

// Watches a directory until the watcher stops; the error's text carries "os error N" when the
// operating system refused.
using DirectoryWatcher =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string)>;

// "config hot-reload is disabled: ... restart it to pick up edits. " followed by the hint for the
// error: no inotify instances (os error 24 or 28), not readable (os error 13 or 1), else none.
std::string watch_failure_message(std::string_view error_text);

// Runs the watcher on `directory` to its end; a failure is logged at WARN with the hint and the
// server keeps serving the configurations it has.
boost::asio::awaitable<void> watch_config_dir_task(DirectoryWatcher watch, std::string directory);

}  // namespace corvane::loading
