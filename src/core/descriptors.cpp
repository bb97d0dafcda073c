#include "core/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace corvane::core {

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::size_t{1} << 20;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

DescriptorBudget descriptor_budget(std::size_t limit) {
  DescriptorBudget budget;
  budget.limit = limit;
  const std::size_t kept = std::max<std::size_t>(64, limit / 4);
  const std::size_t listeners = limit > kept ? limit - kept : 0;
  budget.http_connections = std::max<std::size_t>(1, listeners * 2 / 3);
  budget.mqtt_descriptors = std::max<std::size_t>(3, listeners - listeners * 2 / 3);
  budget.broker_own = kBrokerOwnClients;
  budget.reserve = kReservedDescriptors;
  budget.rest = kept - kBrokerOwnClients - kReservedDescriptors;
  return budget;
}

}  // namespace corvane::core
