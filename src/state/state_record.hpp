#pragma once
// What every state backend shares: record identity, the value size limit, TTL expiry, the order
// of advance, the dedupe rule of seen, and the outputs of the operations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/run_mode.hpp"

namespace corvane::state {

inline constexpr std::size_t kMaxValueBytes = 262144;
inline constexpr std::size_t kMaxSeenIds = 5000;

// The node's own organization (the stored login's), set once at start-up; empty for none.
void set_node_organization(std::string organization);

// The organization a state record belongs to. A managed node keeps each organization's records
// apart: the run's organization. Everywhere else the records belong to the node, whatever started
// the run (a route, a schedule, an MQTT message, a WebSocket frame, `corvane cli`), so that what
// one trigger writes the others read: the node's organization, else "local".
std::string state_organization(std::string_view run_org, RunMode mode);

// "state value too large: {} bytes (max 262144)" when the compact JSON text is too long.
std::expected<void, std::string> check_value_size(const boost::json::value& value);

// The expiry (Unix seconds) of a TTL text read at `now`; none without a TTL.
std::expected<std::optional<std::uint64_t>, std::string> ttl_expiry(
    const std::optional<std::string>& ttl, std::uint64_t now);

std::uint64_t unix_now();

// The greater of two values by the advance order; ties keep `current`.
const boost::json::value& advance_max(const boost::json::value& current,
                                      const boost::json::value& candidate);

// Appends `id` unless an equal element is present, keeping the newest 5000; true when new.
bool insert_seen_id(boost::json::array& set, const boost::json::value& id);

// A string's raw text, any other value's compact JSON text.
std::string value_text(const boost::json::value& value);

boost::json::object get_output(const boost::json::value& value, std::int64_t version, bool found);
boost::json::object set_output(std::int64_t version);
boost::json::object advance_output(std::int64_t version, const boost::json::value& value);
boost::json::object delete_output(bool deleted);
boost::json::object seen_output(bool was_new);

}  // namespace corvane::state
