#pragma once
// The process's file descriptors: how many it may hold, and how its parts divide them (the HTTP
// server's connection cap, the MQTT listeners' share, the broker's own clients, the listeners'
// reserve, and the rest of the process), so that what the parts may hold adds up to the limit.

#include <cstddef>

namespace corvane::core {

// The soft RLIMIT_NOFILE; 2^20 when there is none or it cannot be read.
std::size_t descriptor_limit();

// The broker's connections for the node's own clients (the internal publisher) beside the
// proxy's links.
inline constexpr std::size_t kBrokerOwnClients = 16;
// Descriptors the listeners keep open on /dev/null, to take a connection off their queue when
// the process has none left (DescriptorReserve).
inline constexpr std::size_t kReservedDescriptors = 8;

// The parts of `limit` descriptors. The rest of the process keeps a quarter of them (at least
// 64): runs' outbound connections, databases, files, logs, the runtime's own, the listening
// sockets, the reserve and the broker's own clients; of the other three quarters the HTTP server
// takes two thirds (its connection cap) and the MQTT proxy's listeners one (at three descriptors
// a connection). From 100 descriptors on the parts add up to the limit; below, every listener
// still gets one connection.
struct DescriptorBudget {
  std::size_t limit = 0;
  std::size_t http_connections = 0;  // the connection cap, when CORVANE__HTTP_MAX_CONNECTIONS is unset
  std::size_t mqtt_descriptors = 0;  // the proxy's two listeners together
  std::size_t broker_own = 0;        // kBrokerOwnClients
  std::size_t reserve = 0;           // kReservedDescriptors
  std::size_t rest = 0;              // the rest of the process, besides the reserve and the broker's own
};
DescriptorBudget descriptor_budget(std::size_t limit);

}  // namespace corvane::core
