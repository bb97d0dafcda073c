#include "core/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::core {
namespace {

// The open descriptors as /proc/self/fd lists them, the one reading the list left out; none when
// the list cannot be read (no /proc).
std::optional<std::size_t> listed_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) != 0) ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

struct ProcessBudget {
  std::mutex mutex;
  std::optional<DescriptorBudget> measured;
};

ProcessBudget& process_budget() {
  static auto* budget = new ProcessBudget();
  return *budget;
}

}  // namespace

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::size_t{1} << 20;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_descriptors() {
  if (auto listed = listed_descriptors()) return *listed;
  const std::size_t limit = std::min(descriptor_limit(), std::size_t{1} << 20);
  std::size_t count = 0;
  for (std::size_t fd = 0; fd < limit; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) ++count;
  }
  return count;
}

DescriptorBudget descriptor_budget(std::size_t limit, std::size_t held) {
  DescriptorBudget budget;
  budget.limit = limit;
  budget.held = held;
  const std::size_t usable = limit > held ? limit - held : 0;
  budget.reserve = std::clamp<std::size_t>(usable / 32, 1, kReservedDescriptors);
  budget.broker_own = std::clamp<std::size_t>(usable / 16, 2, kBrokerOwnClients);
  const std::size_t kept = std::max(usable / 4, kLeastRest + budget.reserve + budget.broker_own);
  budget.rest = kept - budget.reserve - budget.broker_own;
  const std::size_t listeners = usable > kept ? usable - kept : 0;
  budget.http_connections = listeners * 2 / 3;
  budget.mqtt_descriptors = listeners - budget.http_connections;
  return budget;
}

std::size_t least_usable_descriptors() {
  static const std::size_t least = [] {
    std::size_t usable = 0;
    for (;; ++usable) {
      const auto budget = descriptor_budget(usable);
      if (budget.http_connections >= 1 &&
          budget.mqtt_descriptors >= kLeastMqttConnections * kMqttConnectionDescriptors) {
        return usable;
      }
    }
  }();
  return least;
}

std::expected<DescriptorBudget, std::string> measure_process_descriptor_budget() {
  const std::size_t limit = descriptor_limit();
  // A task of the start-up running beside the count may hold a descriptor for a moment (a
  // directory it lists): the least of a few counts a little apart is what the process holds, so
  // that the limit a refused start names is one the next start serves at.
  std::size_t held = open_descriptors();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    held = std::min(held, open_descriptors());
  }
  const std::size_t least = least_usable_descriptors();
  if (limit < held + least) {
    return std::unexpected(
        "the open-file limit (ulimit -n) of " + std::to_string(limit) +
        " is too low to serve: the process holds " + std::to_string(held) +
        " descriptors and needs " + std::to_string(least) +
        " more (HTTP and MQTT connections, the broker's own clients, the listeners' spares and "
        "the rest of the process); raise ulimit -n to at least " +
        std::to_string(held + least));
  }
  const auto budget = descriptor_budget(limit, held);
  auto& process = process_budget();
  std::lock_guard lock(process.mutex);
  process.measured = budget;
  return budget;
}

DescriptorBudget process_descriptor_budget() {
  {
    auto& process = process_budget();
    std::lock_guard lock(process.mutex);
    if (process.measured) return *process.measured;
  }
  return descriptor_budget(descriptor_limit());
}

}  // namespace corvane::core
