#pragma once
// The in-memory state backend: per process, lost on restart.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane::config {
struct StateSet;
struct StateSeen;
}

namespace corvane::state {

struct StateKey {
  std::string org_id;     // already resolved
  std::string namespace_;
  std::string key;
};

struct StoredState {
  boost::json::value value;
  std::int64_t version = 0;
};

// A live record, or none; an expired record met here is removed.
std::optional<StoredState> memory_state_read(const StateKey& key, std::uint64_t now);

// Set or advance; `now` is the Unix second the call is made at.
std::expected<boost::json::object, std::string> memory_state_write(
    const StateKey& key, const config::StateSet& set, bool advance, std::uint64_t now);

bool memory_state_delete(const StateKey& key);

std::expected<boost::json::object, std::string> memory_state_seen(
    const StateKey& key, const std::string& id, const std::optional<std::string>& ttl,
    std::uint64_t now);

std::expected<std::vector<bool>, std::string> memory_seen_many(
    const StateKey& key, const std::optional<std::string>& ttl, const std::vector<std::string>& ids,
    std::uint64_t now);

// The template read: the value as text, or "state key not found: {reference}".
std::expected<std::string, std::string> memory_state_read_text(const StateKey& key, std::uint64_t now,
                                                               std::string_view reference);

}  // namespace corvane::state
