#pragma once
// Keeping the configuration registry in step with the files of the configuration directory while
// the server runs: a file that is created, edited, renamed or deleted is reloaded or dropped, and
// after every change event the API documentation and the scheduler are told.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "loading/change_signal.hpp"
#include "loading/config_registry.hpp"
#include "loading/debounced_watcher.hpp"
#include "loading/load_config.hpp"

namespace corvane::loading {

struct WatchOptions {
  ConfigRegistry* registry = &config_registry();
  ChangeSignalSlot* docs_signal = &docs_change_signal();
  ChangeSignalSlot* schedule_signal = &schedule_change_signal();
  // The options of every reload, taken afresh for each.
  std::function<LoaderOptions()> loader = process_loader_options;
  DebounceOptions debounce{};
  // Capacity of the hand-off between the watcher's thread and the event loop.
  std::size_t queue_capacity = 100;
  // Called after each event has been handled and signalled.
  std::function<void(const ChangeEvent&)> on_event;
};

// The path an event path stands for, or nothing: paths through a hidden entry stand for the file
// of the same name directly in `base`; files of a `modules` directory stand for nothing.
std::optional<std::filesystem::path> map_event_path(const std::filesystem::path& base,
                                                    const std::filesystem::path& path,
                                                    ChangeKind kind);

// The regular ".yml"/".yaml" files directly in the directory, hidden ones left out; empty when
// it cannot be listed.
std::vector<std::filesystem::path> list_directory_configs(const std::filesystem::path& directory);

// Whether the watcher hands the event on to the loop.
bool is_relevant_event(const ChangeEvent& event);

// The watcher of one directory: the debounced watcher's thread feeds a bounded queue that the
// event loop empties one event at a time.
class ConfigDirWatch {
 public:
  // Sets the watch up. Fails with "Failed to resolve full path: ..." when a relative directory
  // cannot be made absolute, or with the watch's failure; both carry the errno behind them.
  static std::expected<std::unique_ptr<ConfigDirWatch>, WatchFailure> start(
      std::filesystem::path directory, WatchOptions options = {});

  ~ConfigDirWatch();
  ConfigDirWatch(const ConfigDirWatch&) = delete;
  ConfigDirWatch& operator=(const ConfigDirWatch&) = delete;

  // Reads again what the directory holds that its entries may not show: edits made between the
  // start-up's load and the watch's set-up, which no notification reports. A file whose text is
  // not the one its entry was loaded from is loaded again, a file without an entry is loaded, and
  // an entry whose file is gone is dropped; a file as it was loaded is left alone (its lint is
  // not logged twice). Signals as an event does.
  boost::asio::awaitable<void> catch_up();
  // The event loop; ends when the watch is stopped. Needs the runtime's blocking pool.
  boost::asio::awaitable<void> run();
  // Stops the watcher's threads and ends the loop after the event in progress.
  void stop();

  struct Queue;

 private:
  ConfigDirWatch() = default;
  boost::asio::awaitable<void> handle(const ChangeEvent& event);
  boost::asio::awaitable<void> apply_config_change(const std::filesystem::path& path);
  void remove_config_entry(const std::filesystem::path& path);
  boost::asio::awaitable<void> rescan(bool whole_tree);
  // Drops the directory's entries whose files are gone.
  void drop_vanished_entries();
  void signal_change();

  std::filesystem::path full_path_;
  WatchOptions options_;
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<DebouncedWatcher> watcher_;
};


}  // namespace corvane::loading
