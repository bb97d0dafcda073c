/*
 * Turns file-change events into updates of the configuration registry. The watcher's thread
 * filters events and pushes the relevant ones into a bounded queue; run pops them on the blocking
 * pool and handles them one at a time, mapping paths to the files they stand for, loading or
 * removing those, and then sending the signals. Rescans and catch_up go through the same load
 * step. Registry keys and event paths may spell one file differently, so they are compared as
 * absolute, normalised paths.
 */
#include "loading/config_watch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "config/reading/error.hpp"
#include "core/file_text.hpp"
#include "core/log.hpp"
#include "core/run_blocking.hpp"
#include "loading/collect_files.hpp"
#include "loading/load_config.hpp"

namespace corvane::loading {

namespace {

constexpr std::string_view kTarget = "corvane_configs::watch";

std::string quoted(const std::filesystem::path& path) { return config::debug_quoted(path.string()); }

// The text after the last "." of the file name; none when that "." is the name's first character.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool has_yaml_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto ext = extension_of(name);
  return ext == "yml" || ext == "yaml";
}

// Entries such as "..data" are the links and directories of an atomic symlink swap.
bool is_swap_entry(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.size() >= 2 && name.starts_with("..");
}

// Follows symbolic links, so a link to a regular file counts; a path that is missing or cannot be
// examined gives false instead of an exception.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The path made absolute against the current directory, for comparing the spellings under which
// start-up and the watcher key one file.
std::filesystem::path absolute_normal(const std::filesystem::path& path,
                                      const std::filesystem::path& cwd) {
  // With /srv as the current directory, ./conf/a.yml and conf/../conf/a.yml both become
  // /srv/conf/a.yml. This works on the text alone: symbolic links are not resolved and the file
  // need not exist.
  return (path.is_absolute() ? path : cwd / path).lexically_normal();
}

}  // namespace

std::optional<std::filesystem::path> map_event_path(const std::filesystem::path& base,
                                                    const std::filesystem::path& path,
                                                    ChangeKind kind) {
  // A path outside base gives an empty relative path or one whose first part is exactly "..", so
  // "..data" still counts as inside. For an outside path the whole path is searched for hidden
  // parts, and the modules rule does not apply.
  const auto rel = path.lexically_relative(base);
  const bool inside = !rel.empty() && rel.begin()->native() != "..";
  const std::filesystem::path& relative = inside ? rel : path;
  bool hidden = false;
  bool in_modules = false;
  std::size_t count = 0;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const std::string& part = it->native();
    ++count;
    if (!part.empty() && part.front() == '.') hidden = true;
    if (inside && part == "modules" && std::next(it) != relative.end()) in_modules = true;
  }
  // Modules are read once at start-up; a module file is never a configuration.
  if (in_modules) return std::nullopt;
  if (!hidden) return path;
  // With base /c, a change to /c/..data/a.yml stands for /c/a.yml, provided that is a regular
  // file. A created /c/..data that links to a directory yields nothing here and is left to the
  // rescan in handle.
  if (kind == ChangeKind::Created || kind == ChangeKind::Modified) {
    auto joined = base / path.filename();
    if (names_regular_file(joined)) return joined;
    return std::nullopt;
  }
  // A hidden file directly in the directory was loaded under its own path when it appeared; its
  // removal must drop it.
  if (kind == ChangeKind::Removed && inside && count == 1) return path;
  return std::nullopt;
}

std::vector<std::filesystem::path> list_directory_configs(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !has_yaml_extension(it->path())) continue;
    if (names_regular_file(it->path())) out.push_back(it->path());
  }
  return out;
}

bool is_relevant_event(const ChangeEvent& event) {
  // A rescan event has to pass before the kind is tested, because the watcher sends it with kind
  // Other. Swap entries need no YAML extension, as handle answers them with a rescan.
  if (event.rescan) return true;
  const bool named = std::any_of(event.paths.begin(), event.paths.end(), [](const auto& p) {
    return has_yaml_extension(p) || is_swap_entry(p);
  });
  if (!named) return false;
  return event.kind == ChangeKind::Created || event.kind == ChangeKind::Modified ||
         event.kind == ChangeKind::Removed;
}

// The bounded hand-off: the watcher's thread waits while it is full, the loop while it is empty.
struct ConfigDirWatch::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ChangeEvent> events;
  std::size_t capacity = 100;
  bool closed = false;

  void push(ChangeEvent event) {
    std::unique_lock lock(mutex);
    // Blocks the watcher's thread while the queue is full, so slow reloads delay events but do not
    // lose them; once the queue is closed the event is dropped and the thread is let go.
    changed.wait(lock, [&] { return closed || events.size() < capacity; });
    if (closed) return;
    events.push_back(std::move(event));
    changed.notify_all();
  }

  std::optional<ChangeEvent> pop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return closed || !events.empty(); });
    // Events still queued at close are handed out first; nothing is returned only once the queue
    // is both closed and empty.
    if (events.empty()) return std::nullopt;
    ChangeEvent event = std::move(events.front());
    events.pop_front();
    changed.notify_all();
    return event;
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

std::expected<std::unique_ptr<ConfigDirWatch>, WatchFailure> ConfigDirWatch::start(
    std::filesystem::path directory, WatchOptions options) {
  std::unique_ptr<ConfigDirWatch> watch(new ConfigDirWatch());
  watch->queue_ = std::make_shared<Queue>();
  // A capacity of 0 would keep push waiting for room that can never come.
  watch->queue_->capacity = std::max<std::size_t>(1, options.queue_capacity);
  if (directory.is_absolute()) {
    watch->full_path_ = std::move(directory);
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(WatchFailure{ec.value(), "Failed to resolve full path: " + ec.message()});
    watch->full_path_ = cwd / directory;
  }
  // The callback holds its own share of the queue and no pointer to the watch. It filters before
  // pushing, so irrelevant events take up no room.
  auto watcher = DebouncedWatcher::watch(
      watch->full_path_, options.debounce,
      [queue = watch->queue_](DebouncedWatcher::Batch batch) {
        if (!batch) return;  // the watcher's own errors change nothing here
        for (auto& event : *batch) {
          if (is_relevant_event(event)) queue->push(std::move(event));
        }
      });
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  watch->watcher_ = std::move(*watcher);
  watch->options_ = std::move(options);
  CORVANE_DEBUG(kTarget, "watching directory", {"full_path", quoted(watch->full_path_)});
  return watch;
}

ConfigDirWatch::~ConfigDirWatch() { stop(); }

void ConfigDirWatch::stop() {
  // The queue closes first: destroying the watcher joins its threads, and one blocked in push on a
  // full queue would otherwise never finish. Calling stop twice is harmless, so the destructor may
  // follow an explicit stop.
  if (queue_) queue_->close();
  watcher_.reset();
}

boost::asio::awaitable<void> ConfigDirWatch::run() {
  auto queue = queue_;
  for (;;) {
    // The wait happens on the blocking pool, so the event loop's thread stays free; the lambda
    // shares ownership of the queue for as long as pop waits in it.
    auto take = [queue] { return queue->pop(); };
    auto op = core::run_blocking(std::move(take));
    auto next = co_await std::move(op);
    if (!next || !*next) co_return;
    const ChangeEvent event = std::move(**next);
    co_await handle(event);
  }
}

boost::asio::awaitable<void> ConfigDirWatch::handle(const ChangeEvent& event) {
  std::vector<std::filesystem::path> mapped;
  for (const auto& path : event.paths) {
    if (auto m = map_event_path(full_path_, path, event.kind)) mapped.push_back(std::move(*m));
  }
  if (event.rescan) {
    co_await rescan(true);
  } else if (std::any_of(event.paths.begin(), event.paths.end(), is_swap_entry)) {
    // Replacing the "..data" link changes what the visible files resolve to without touching their
    // own directory entries, so the files directly in the directory are loaded again.
    co_await rescan(false);
  }
  std::sort(mapped.begin(), mapped.end());
  // unique removes only neighbours, hence the sort. Two paths can stand for one file: modified
  // /c/..data/a.yml and /c/a.yml both map to /c/a.yml, which is then loaded once.
  mapped.erase(std::unique(mapped.begin(), mapped.end()), mapped.end());
  for (const auto& path : mapped) {
    switch (event.kind) {
      case ChangeKind::Created:
      case ChangeKind::Modified:
        // The file may have disappeared since its event was raised, as events wait in the
        // debouncer and the queue; such a path is treated as removed.
        if (names_regular_file(path)) {
          co_await apply_config_change(path);
        } else {
          remove_config_entry(path);
          CORVANE_DEBUG(kTarget, "config deleted", {"path", quoted(path)});
        }
        break;
      case ChangeKind::Removed:
        remove_config_entry(path);
        CORVANE_DEBUG(kTarget, "config deleted", {"path", quoted(path)});
        break;
      default:
        break;
    }
  }
  // Sent after the registry was updated, so listeners that read it find the new state; it is sent
  // even when a load failed or no path was mapped.
  signal_change();
  if (options_.on_event) options_.on_event(event);
}

void ConfigDirWatch::signal_change() {
  if (options_.docs_signal) options_.docs_signal->send();
  if (options_.schedule_signal) options_.schedule_signal->send();
}

boost::asio::awaitable<void> ConfigDirWatch::catch_up() {
  auto collected = collect_config_files(full_path_);
  if (!collected) co_return;
  std::error_code cwd_ec;
  const auto cwd = std::filesystem::current_path(cwd_ec);
  std::unordered_map<std::string, std::uint64_t> loaded;
  for (const auto& [key, entry] : options_.registry->entries()) {
    if (!entry || entry->from != ConfigOrigin::Directory) continue;
    loaded.emplace(absolute_normal(key, cwd).native(), entry->text_digest);
  }
  // A file is read again when its text is not the one its entry was loaded from; a text read
  // is cheap beside a load, and a time stamp cannot tell two writes within one of its ticks.
  std::vector<std::filesystem::path> stale = std::move(*collected);
  std::erase_if(stale, [&](const std::filesystem::path& file) {
    const auto found = loaded.find(absolute_normal(file, cwd).native());
    // A file without an entry stays in the list and is loaded. One whose text cannot be read stays
    // too, so that the load can report the error.
    if (found == loaded.end()) return false;
    const auto text = files::read_file_text(file);
    return text && config_text_digest(*text) == found->second;
  });
  std::sort(stale.begin(), stale.end());
  for (const auto& file : stale) co_await apply_config_change(file);
  drop_vanished_entries();
  CORVANE_DEBUG(kTarget, "caught up with the directory", {"reloaded", std::to_string(stale.size())});
  signal_change();
}

void ConfigDirWatch::drop_vanished_entries() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const auto base = full_path_.lexically_normal();
  for (const auto& [key, entry] : options_.registry->entries()) {
    if (!entry || entry->from != ConfigOrigin::Directory) continue;
    const auto absolute = absolute_normal(key, cwd);
    const auto rel = absolute.lexically_relative(base);
    // Only entries below the watched directory are judged here: with base /srv/conf, the key
    // /srv/other/a.yml gives ../other/a.yml and is skipped.
    if (rel.empty() || rel.native().starts_with("..")) continue;
    if (!names_regular_file(absolute)) remove_config_entry(absolute);
  }
}

boost::asio::awaitable<void> ConfigDirWatch::rescan(bool whole_tree) {
  std::vector<std::filesystem::path> files;
  // If the files cannot be collected the list stays empty, and the rescan only drops entries whose
  // files are gone.
  if (whole_tree) {
    // Notifications were lost: reload everything and drop what is gone.
    if (auto collected = collect_config_files(full_path_)) files = std::move(*collected);
    drop_vanished_entries();
  } else {
    files = list_directory_configs(full_path_);
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) co_await apply_config_change(file);
}

boost::asio::awaitable<void> ConfigDirWatch::apply_config_change(const std::filesystem::path& path) {
  CORVANE_DEBUG(kTarget, "config update", {"path", quoted(path)});
  auto load = load_config(path, options_.loader ? options_.loader() : LoaderOptions{});
  auto loaded = co_await std::move(load);
  if (!loaded) {
    // The registry is left alone, so the last configuration that loaded stays in place while the
    // file is broken.
    CORVANE_ERROR(kTarget, "config issue", {"path", quoted(path)}, {"error", loaded.error()});
    co_return;
  }
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) {
    remove_config_entry(path);
    CORVANE_ERROR(kTarget, "config metadata unreadable", {"path", quoted(path)});
    co_return;
  }
  auto store = file_store(loaded->config, ConfigOrigin::Directory, path, modified, loaded->http);
  store.text_digest = loaded->text_digest;
  auto record = std::make_shared<const ConfigStore>(std::move(store));
  std::error_code cwd_ec;
  const auto cwd = std::filesystem::current_path(cwd_ec);
  const auto target = absolute_normal(path, cwd);
  // One step: a request finds the old configuration or the new one, never none, and the same file
  // keyed by start-up under another spelling is not left behind.
  options_.registry->replace_where(path, std::move(record), [&](const std::string& key) {
    return !cwd_ec && absolute_normal(key, cwd) == target;
  });
}

void ConfigDirWatch::remove_config_entry(const std::filesystem::path& path) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const std::string own = registry_key(path);
  const auto target = absolute_normal(path, cwd);
  options_.registry->remove_where([&](const std::string& key) {
    // The file's own key is removed even when the current directory is unknown; other spellings of
    // the same file are matched only when it is known.
    return key == own || (!ec && absolute_normal(key, cwd) == target);
  });
}

}  // namespace corvane::loading
