#pragma once
// Topic names and filters of the hub's router, MQTT's rules: levels split at "/", "+" one whole
// level, "#" the last level and everything below, no wildcard matching a first level that begins
// with "$", and "$share/{group}/{filter}" for shared subscriptions. A realtime channel of an
// organization is the topic "{org}/{channel}".

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::realtime {

inline constexpr std::size_t kMaxTopicBytes = 65535;

// A topic a message may be published to: 1 to 65,535 bytes of UTF-8 without "+", "#" or NUL.
std::expected<void, std::string> check_topic_name(std::string_view topic);

// A subscription filter as above, wildcards allowed where MQTT allows them. Shared filters are
// split off by `parse_shared_filter` first.
std::expected<void, std::string> check_topic_filter(std::string_view filter);

struct SharedFilter {
  std::string_view group;
  std::string_view filter;
};
// The group and the filter of "$share/{group}/{filter}"; nothing for any other filter. A group
// that is empty or holds "+" or "#", or an empty filter, is an error.
std::expected<std::optional<SharedFilter>, std::string> parse_shared_filter(std::string_view filter);

// Whether a valid filter matches a valid topic name.
bool topic_matches(std::string_view filter, std::string_view topic);

// The literal levels of a filter before its first wildcard, with the trailing "/" ("a/b/" for
// "a/b/+"); the whole filter when it has none.
std::string_view literal_prefix(std::string_view filter);
bool has_wildcard(std::string_view filter);

// An organization key may become a topic's first level only when it holds no "/", "+", "#" or
// NUL: "+" with the channel "#" would subscribe to every organization's channels, and "a/b"
// would reach organization a's channel "b/...".
bool valid_organization_key(std::string_view org);

// "{org}/{channel}", nothing escaped.
std::string channel_topic(std::string_view org, std::string_view channel);

// The organization key and the channel of a topic, split at its first "/".
struct TopicParts {
  std::string_view org;
  std::string_view channel;
};
TopicParts split_channel_topic(std::string_view topic);

}  // namespace corvane::realtime
