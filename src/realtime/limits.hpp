#pragma once
// Limits of realtime connections: the token bucket that paces a connection's publishes and
// presence queries, and the cap on the distinct channels an organization uses on this node
// (the MQTT broker admits its topics through the same cap). The subscription and presence
// limits are read from settings.hpp where they apply.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace corvane::realtime {

using MonotonicTime = std::chrono::steady_clock::time_point;

// One per connection, owned by its session and used by one task at a time (no lock).
struct RateBucket {
  double tokens = 0;
  double capacity = 0;
  double refill_per_sec = 0;
  MonotonicTime last_refill;
};

// A full bucket of CORVANE__RT_MAX_PUBLISH_RATE tokens (at least 1) refilled at that rate.
RateBucket new_rate_bucket();
RateBucket new_rate_bucket(std::uint64_t rate, MonotonicTime now);

// Refills for the time elapsed, then takes one token when there is one.
bool take_rate_token(RateBucket& bucket);
bool take_rate_token(RateBucket& bucket, MonotonicTime now);

// Whether the owner may use the channel: it is in use already, or the owner holds fewer than
// CORVANE__RT_MAX_TOPICS channels (after dropping, when full, the channels added at least an hour
// ago). The owner is a share key (realtime::connection_owner): an organization as its UUID
// value, or a client without credentials by its address, which never counts under the
// organization it names. A key that cannot prefix a topic is refused, and so is a new owner when
// the table holds CORVANE__RT_MAX_ORGS of them.
bool check_channel_cap(std::string_view owner, std::string_view channel);
bool check_channel_cap(std::string_view owner, std::string_view channel, MonotonicTime now);

}  // namespace corvane::realtime
