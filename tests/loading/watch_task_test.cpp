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
    std::string error, hint;
  };
  const Case cases[] = {
      {"Too many open files (os error 24)", inotify},
      {"No space left on device (os error 28)", inotify},
      {"Permission denied (os error 13)", unreadable},
      {"Operation not permitted (os error 1)", unreadable},
      {"Cannot allocate memory (os error 12)", ""},
      {"watcher stopped", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_failure_message(c.error), base + c.hint) << c.error;
  }
}

}  // namespace
}  // namespace corvane::loading
