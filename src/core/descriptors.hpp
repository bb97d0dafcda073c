#pragma once
// The process's file descriptors: how many it may hold, how many it holds once it is up, and how
// its parts divide what the limit leaves (the HTTP server's connection cap, the MQTT listeners'
// share, the broker's own clients, the listeners' reserve, and the rest of the process), so that
// what the parts may hold adds up to the limit.

#include <cstddef>
#include <expected>
#include <string>

namespace corvane::core {

// The soft RLIMIT_NOFILE; 2^20 when there is none or it cannot be read.
std::size_t descriptor_limit();

// The descriptors open in the process now, inherited ones among them: the entries of
// /proc/self/fd, or where that cannot be read, the open descriptors below the limit.
std::size_t open_descriptors();

// The broker's connections for the node's own clients (the internal publisher) beside the
// proxy's links, with room to spare.
inline constexpr std::size_t kBrokerOwnClients = 16;
// Descriptors the listeners keep open on /dev/null, to take a connection off their queue when
// the process has none left (DescriptorReserve).
inline constexpr std::size_t kReservedDescriptors = 8;
// The fewest the rest of the process keeps: the listening sockets (six at most) and the files,
// pipes and outbound connections of a few runs.
inline constexpr std::size_t kLeastRest = 16;
// One MQTT connection: the client's socket, the proxy's link to the broker and the broker's end.
inline constexpr std::size_t kMqttConnectionDescriptors = 3;
// The fewest MQTT connections the node serves with: two, so that one still closing leaves room
// for the next client.
inline constexpr std::size_t kLeastMqttConnections = 2;

// The parts of what `limit` leaves once the process holds `held` descriptors (the runtime's,
// inherited ones, the log, databases opened at start): the usable ones. The rest of the process
// keeps a quarter of them, and never less than kLeastRest beside the broker's own clients and the
// reserve; of the other three quarters the HTTP server takes two thirds (its connection cap) and
// the MQTT proxy's listeners one (at three descriptors a connection). The broker's own clients
// and the reserve are kBrokerOwnClients and kReservedDescriptors from 256 usable descriptors on,
// fewer below (a sixteenth and a thirty-second, at least 2 and 1). From
// least_usable_descriptors() on the parts add up to the limit; below, the listeners get none.
struct DescriptorBudget {
  std::size_t limit = 0;
  std::size_t http_connections = 0;  // the connection cap, when CORVANE__HTTP_MAX_CONNECTIONS is unset
  std::size_t mqtt_descriptors = 0;  // the proxy's two listeners together
  std::size_t broker_own = 0;        // the broker's connections for the node's own clients
  std::size_t reserve = 0;           // spare descriptors of the listeners
  std::size_t rest = 0;              // the rest of the process, besides the reserve and the broker's own
  std::size_t held = 0;              // open when the budget was measured (0: the limit alone)
};
DescriptorBudget descriptor_budget(std::size_t limit, std::size_t held = 0);

// The fewest usable descriptors the node can serve with: HTTP connections and
// kLeastMqttConnections MQTT connections beside the least of the other parts.
std::size_t least_usable_descriptors();

// Counts what the process holds now and sizes the parts from what the limit leaves, for every part
// that asks process_descriptor_budget() from then on. When fewer than least_usable_descriptors()
// are left, nothing is set and the error names the limit, what the process holds and the limit it
// needs.
std::expected<DescriptorBudget, std::string> measure_process_descriptor_budget();

// The budget measured by measure_process_descriptor_budget; before it, that of the limit alone
// (read now).
DescriptorBudget process_descriptor_budget();

}  // namespace corvane::core
