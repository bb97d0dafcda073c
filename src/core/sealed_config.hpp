#pragma once
// The sealed service configuration: the JSON value opened from the sealed environment bundle at
// start-up, kept for the life of the process. Set once (by the program's start-up) and read
// behind the shared lock by every subsystem that needs a member of it.

#include <shared_mutex>

#include <boost/json/value.hpp>

namespace corvane::core {

struct DecryptedConfig {
  mutable std::shared_mutex lock;
  boost::json::value value;
};

// The opened bundle, or nullptr when the process started without one.
const DecryptedConfig* decrypted_config();

// Stores the value; false (and nothing changes) when a value was stored before.
bool store_decrypted_config(boost::json::value value);

}  // namespace corvane::core
