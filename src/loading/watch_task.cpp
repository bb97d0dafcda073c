#include "loading/watch_task.hpp"

#include <cerrno>

#include "core/log.hpp"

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

boost::asio::awaitable<void> watch_config_dir_task(DirectoryWatcher watch, std::string directory) {
  if (!watch) co_return;
  auto op = watch(std::move(directory));
  auto result = co_await std::move(op);
  if (result) co_return;
  CORVANE_WARN("corvane_http_server", watch_failure_message(result.error()),
               {"error", result.error().text});
}

}  // namespace corvane::loading
