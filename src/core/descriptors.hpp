#pragma once
// The process's file descriptors: how many it may hold, which its listeners divide between them
// (the HTTP server's connection cap, the MQTT system's connection cap).

#include <cstddef>

namespace corvane::core {

// The soft RLIMIT_NOFILE; 2^20 when there is none or it cannot be read.
std::size_t descriptor_limit();

}  // namespace corvane::core
