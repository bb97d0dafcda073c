#pragma once
// A debounced, recursive file-change watcher over inotify. Raw notifications are grouped per path;
// a path's event is handed on once no notification for it came within the window, checked on
// every tick. Directories created below the root are watched as they appear (their files are
// reported as created), moved-away ones stop being watched. A lost notification queue, or a
// directory moved away, reports one event asking for a rescan of the whole tree.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::loading {

enum class ChangeKind { Created, Modified, Removed, Access, Any, Other };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::Other;
  std::vector<std::filesystem::path> paths;
  // Notifications were lost: the watched tree must be read again as a whole.
  bool rescan = false;

  bool operator==(const ChangeEvent&) const = default;
};

// A watch that could not be set up: the system's text, with its errno when the system refused
// (0 when it did not come from the system).
struct WatchFailure {
  int error_number = 0;
  std::string text;
};

struct DebounceOptions {
  std::chrono::milliseconds window{100};
  std::chrono::milliseconds tick{25};
};

class DebouncedWatcher {
 public:
  // A batch of events, or of watcher errors.
  using Batch = std::expected<std::vector<ChangeEvent>, std::vector<std::string>>;
  // Called on the watcher's own thread; it may block.
  using Handler = std::function<void(Batch)>;

  // Watches `root` (a directory, recursively, or a single file). Fails with
  // "Input watch path is neither a file nor a directory." when it is neither, or with the
  // system's error text and errno.
  static std::expected<std::unique_ptr<DebouncedWatcher>, WatchFailure> watch(
      const std::filesystem::path& root, DebounceOptions options, Handler handler);

  // Stops both threads; a handler call in progress completes first.
  ~DebouncedWatcher();
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

  struct Impl;

 private:
  explicit DebouncedWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::loading
