#pragma once
// The channel history: the latest values published to each channel on this node, kept in memory
// under the channel's topic for subscribers that ask for them. Bounded per channel in entries
// (CORVANE__WS_HISTORY_MAX), per channel in time since its newest entry (the sweeper,
// CORVANE__WS_HISTORY_TTL_SECS), in bytes per channel, per organization (its UUID as a value)
// and per node (each full bound takes the oldest entries of the largest holder below it, so no
// channel's traffic empties a smaller channel's history), and in organizations
// (CORVANE__RT_MAX_ORGS).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

namespace boost::asio {
class io_context;
}

namespace corvane::realtime {

struct HistoryEntry {
  std::int64_t timestamp_ms = 0;  // wall clock at the append; 0 before the epoch
  std::shared_ptr<const boost::json::value> data;
};

// Adds an entry at the newest end of the topic's list and trims it to the depth; `data_bytes` is
// the size of the value's JSON text, which the byte bound counts.
void append_history(std::string_view topic, std::shared_ptr<const boost::json::value> data,
                    std::size_t data_bytes);
void append_history(std::string_view topic, std::shared_ptr<const boost::json::value> data,
                    std::size_t data_bytes, std::int64_t now_ms);

// Up to `n` of the newest entries, oldest first.
std::vector<HistoryEntry> read_history(std::string_view topic, std::uint64_t n);

// Drops every topic whose newest entry is older than the time-to-live at `now_ms`; returns how
// many went.
std::size_t sweep_history(std::int64_t now_ms, std::uint64_t ttl_secs);
// The sweeper's pause for a time-to-live: a quarter of it when that is at least 61 seconds,
// else 60 seconds.
std::chrono::seconds history_sweep_pause(std::uint64_t ttl_secs);

// Forever: pause, then sweep with the time-to-live read at that cycle.
boost::asio::awaitable<void> history_sweeper();
void spawn_history_sweeper(boost::asio::io_context& context);

struct HistoryUsage {
  std::size_t topics = 0;
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::size_t organizations = 0;
};
HistoryUsage history_usage();

// Wall-clock milliseconds since the epoch, 0 before it.
std::int64_t wall_clock_ms();

}  // namespace corvane::realtime
