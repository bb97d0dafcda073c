/*
 * Collects inotify notifications and hands them on in debounced batches, using two threads. The
 * reader waits in poll, translates raw events into path and kind, and merges them into the pending
 * map; the debouncer wakes on every tick, takes out the paths that have been quiet for the window
 * and calls the handler. The mutex guards what both threads touch: pending, overflow, counter and
 * the stop flag. The watch table is filled before the threads start and afterwards belongs to the
 * reader alone.
 */
#include "loading/debounced_watcher.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace corvane::loading {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR;
// A single watched file has no watched parent directory to report its removal, so the events about
// the file itself are asked for.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF;

// Compares whole path parts: /c/a covers itself and /c/a/x, but not /c/ab.
bool under(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The failure of the system call that just failed, while errno still holds its cause.
WatchFailure system_failure() {
  const int number = errno;
  return WatchFailure{number, std::strerror(number)};
}

// last moves with every notification for the path and decides when it is due; order is fixed by
// the first one and gives the event's place in the batch.
struct Pending {
  ChangeKind kind;
  Clock::time_point last;
  std::uint64_t order;
};

}  // namespace

struct DebouncedWatcher::Impl {
  std::filesystem::path root;
  bool root_is_dir = true;
  DebounceOptions options;
  Handler handler;

  int inotify_fd = -1;
  int stop_fd = -1;
  std::unordered_map<int, std::filesystem::path> watches;  // reader thread only

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::unordered_map<std::string, std::pair<std::filesystem::path, Pending>> pending;
  std::optional<Clock::time_point> overflow;
  std::uint64_t counter = 0;

  std::thread reader;
  std::thread debouncer;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void record(const std::filesystem::path& path, ChangeKind kind) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    auto [it, inserted] = pending.try_emplace(path.native(), path, Pending{kind, now, counter});
    ++counter;
    if (inserted) return;
    Pending& p = it->second.second;
    p.last = now;
    // A later Modified does not hide a pending Created: creating a file and writing to it gives
    // one Created event. Removed then Created gives Created, and Created then Removed gives
    // Removed.
    if (kind == ChangeKind::Removed || kind == ChangeKind::Created) {
      p.kind = kind;
    } else if (p.kind != ChangeKind::Created) {
      p.kind = kind;
    }
  }

  void record_overflow() {
    std::lock_guard lock(mutex);
    overflow = Clock::now();
  }

  // Watches the directory and everything below it; with `report`, also reports what is found
  // there as created (entries that appeared before the watch did).
  void add_tree(const std::filesystem::path& dir, bool report) {
    // The watch is set before the listing, so an entry created in between is not missed; if it is
    // both listed and notified, record merges the two while the first is pending.
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kDirMask);
    if (wd < 0) return;
    watches[wd] = dir;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code status_ec;
      const auto status = it->symlink_status(status_ec);
      if (status_ec) continue;
      if (report) record(it->path(), ChangeKind::Created);
      if (std::filesystem::is_directory(status)) add_tree(it->path(), report);
    }
  }

  // An inotify watch follows its directory when that is moved, and would go on reporting under the
  // old path. After a move inside the tree, the moved-to event adds the directory again under its
  // new name.
  void forget_tree(const std::filesystem::path& dir) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (under(it->second, dir)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& event) {
    // The overflow event carries no valid watch descriptor, so it is handled before the lookup.
    // Directories created while events were lost are watched from now on; their contents are left
    // to the rescan.
    if (event.mask & IN_Q_OVERFLOW) {
      record_overflow();
      if (root_is_dir) add_tree(root, false);
      return;
    }
    auto found = watches.find(event.wd);
    if (found == watches.end()) return;
    if (event.mask & IN_IGNORED) {
      watches.erase(found);
      return;
    }
    const std::filesystem::path base = found->second;
    const std::filesystem::path path = event.len > 0 ? base / event.name : base;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      record(path, ChangeKind::Created);
      if (is_dir) add_tree(path, true);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (!root_is_dir || event.len > 0) record(path, ChangeKind::Removed);
      if (is_dir && (event.mask & IN_MOVED_FROM)) {
        // The files of a directory moved away get no notification of their own: read the tree
        // again to find out what went with it.
        forget_tree(path);
        record_overflow();
      }
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      record(path, ChangeKind::Modified);
    }
  }

  void read_loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void debounce_loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, options.tick, [&] { return stopping; });
      if (stopping) return;
      const auto now = Clock::now();
      std::vector<std::pair<std::uint64_t, ChangeEvent>> due;
      for (auto it = pending.begin(); it != pending.end();) {
        const Pending& p = it->second.second;
        // With a window of 100 ms and a tick of 25 ms, notifications at 0 and 60 ms become one
        // event, handed on at the first check from 160 ms on.
        if (now - p.last >= options.window) {
          due.push_back({p.order, ChangeEvent{p.kind, {it->second.first}, false}});
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<ChangeEvent> batch;
      for (auto& [order, event] : due) batch.push_back(std::move(event));
      if (overflow && now - *overflow >= options.window) {
        overflow.reset();
        batch.push_back(ChangeEvent{ChangeKind::Other, {root}, true});
      }
      if (batch.empty()) continue;
      // The handler may block; with the mutex held, the reader would be stuck in record meanwhile
      // and the inotify queue could overflow.
      lock.unlock();
      handler(std::move(batch));
      lock.lock();
    }
  }
};

DebouncedWatcher::DebouncedWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DebouncedWatcher::~DebouncedWatcher() {
  {
    // Set under the mutex so that the debouncer cannot test the flag, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  const std::uint64_t one = 1;
  // Wakes the reader, which otherwise waits in poll without a time limit. Both threads use the
  // Impl through a plain pointer, so they must be joined before it is destroyed.
  [[maybe_unused]] auto written = ::write(impl_->stop_fd, &one, sizeof one);
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->debouncer.joinable()) impl_->debouncer.join();
}

std::expected<std::unique_ptr<DebouncedWatcher>, WatchFailure> DebouncedWatcher::watch(
    const std::filesystem::path& root, DebounceOptions options, Handler handler) {
  std::error_code ec;
  const auto status = std::filesystem::status(root, ec);
  if (!std::filesystem::is_directory(status) && !std::filesystem::is_regular_file(status)) {
    return std::unexpected(WatchFailure{0, "Input watch path is neither a file nor a directory."});
  }
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->root_is_dir = std::filesystem::is_directory(status);
  impl->options = options;
  impl->handler = std::move(handler);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return std::unexpected(system_failure());
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return std::unexpected(system_failure());
  if (impl->root_is_dir) {
    // add_tree silently passes over a directory it cannot watch, so the root is tried here first
    // to return the error.
    const int wd = ::inotify_add_watch(impl->inotify_fd, root.c_str(), kDirMask);
    if (wd < 0) return std::unexpected(system_failure());
    impl->add_tree(root, false);
  } else {
    const int wd = ::inotify_add_watch(impl->inotify_fd, root.c_str(), kFileMask);
    if (wd < 0) return std::unexpected(system_failure());
    impl->watches[wd] = root;
  }
  // Moving the unique_ptr leaves the Impl where it is, so this pointer stays valid. The threads
  // start last, once the descriptors and watches are in place.
  Impl* raw = impl.get();
  std::unique_ptr<DebouncedWatcher> watcher(new DebouncedWatcher(std::move(impl)));
  raw->reader = std::thread([raw] { raw->read_loop(); });
  raw->debouncer = std::thread([raw] { raw->debounce_loop(); });
  return watcher;
}

}  // namespace corvane::loading
