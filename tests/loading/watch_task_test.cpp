#include <gtest/gtest.h>

#include <string>

#include "loading/watch_task.hpp"

namespace corvane::loading {
namespace {

TEST(ConfigWatch, FailureHintByOsError) {
  const std::string base =
      "config hot-reload is disabled: could not watch the config directory. The engine keeps "
      "serving the configs it loaded at startup; restart it to pick up edits. ";
  const std::string inotify =
      "The host has no inotify instances left \xE2\x80\x94 raise fs.inotify.max_user_instances "
      "(or max_user_watches) on the host, not in the container.";
  const std::string unreadable = "The config directory is not readable by this process.";
  struct Case {
    WatchFailure failure;
    std::string hint;
  };
  const Case cases[] = {
      {{24, "Too many open files (os error 24)"}, inotify},
      {{28, "No space left on device (os error 28)"}, inotify},
      {{13, "Permission denied (os error 13)"}, unreadable},
      {{1, "Operation not permitted (os error 1)"}, unreadable},
      {{12, "Cannot allocate memory (os error 12)"}, ""},
      {{0, "watcher stopped"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_failure_message(c.failure), base + c.hint) << c.failure.text;
  }
}

}  // namespace
}  // namespace corvane::loading
