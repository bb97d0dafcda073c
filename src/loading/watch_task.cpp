/*
 * Starts hot reload of the configuration directory and words the warning for when that cannot be
 * done. The watch is created before the start function returns, so a failure is known and logged
 * there; catching up and following then run as a detached coroutine on the executor.
 */
#include "loading/watch_task.hpp"

#include <cerrno>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "loading/config_watch.hpp"

namespace corvane::loading {

std::string watch_failure_message(const WatchFailure& failure) {
  std::string message =
      "config hot-reload is disabled: could not watch the config directory. The engine keeps "
      "serving the configs it loaded at startup; restart it to pick up edits. ";
  const int number = failure.error_number;
  if (number == EMFILE || number == ENOSPC) {
    message +=
        "The host has no inotify instances left \xE2\x80\x94 raise fs.inotify.max_user_instances "
        "(or max_user_watches) on the host, not in the container.";
  } else if (number == EACCES || number == EPERM) {
    message += "The config directory is not readable by this process.";
  }
  return message;
}

void start_watching_config_dir(const boost::asio::any_io_executor& executor,
                               std::filesystem::path directory) {
  auto watch = ConfigDirWatch::start(std::move(directory));
  if (!watch) {
    CORVANE_WARN("corvane_http_server", watch_failure_message(watch.error()),
                 {"error", watch.error().text});
    return;
  }
  // The watch is a parameter rather than a capture: a coroutine keeps its parameters in its own
  // frame, so the watch lives as long as the loop that uses it.
  auto follow = [](std::unique_ptr<ConfigDirWatch> watch) -> boost::asio::awaitable<void> {
    co_await watch->catch_up();
    co_await watch->run();
  };
  boost::asio::co_spawn(executor, follow(std::move(*watch)), boost::asio::detached);
}

}  // namespace corvane::loading
