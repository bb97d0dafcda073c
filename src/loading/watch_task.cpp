#include "loading/watch_task.hpp"

#include "core/log.hpp"

namespace corvane::loading {
namespace {

// "os error N" as a whole number: "os error 1" must not match "os error 12".
bool has_os_error(std::string_view text, std::string_view code) {
  std::string needle = "os error " + std::string(code);
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    auto end = at + needle.size();
    if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
  }
  return false;
}

}  // namespace

std::string watch_failure_message(std::string_view error_text) {
  std::string message =
      "config hot-reload is disabled: could not watch the config directory. The engine keeps "
      "serving the configs it loaded at startup; restart it to pick up edits. ";
  if (has_os_error(error_text, "24") || has_os_error(error_text, "28")) {
    message +=
        "The host has no inotify instances left \xE2\x80\x94 raise fs.inotify.max_user_instances "
        "(or max_user_watches) on the host, not in the container.";
  } else if (has_os_error(error_text, "13") || has_os_error(error_text, "1")) {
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
               {"error", result.error()});
}

}  // namespace corvane::loading
