/*
 * Validates topic names and filters, matches one against the other, and joins or splits channel
 * topics. The checks belong before the rest: `topic_matches` and `literal_prefix` validate nothing
 * and rely on wildcards filling whole levels. Returned views point into the caller's text, which
 * must outlive them.
 */
#include "realtime/topics.hpp"

#include "core/unicode_text.hpp"

namespace corvane::realtime {

namespace {

bool holds_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// The explicit length keeps the NUL in the set; built from the bare literal, the view would end
// before it.
constexpr std::string_view kWildcardsAndNul{"+#\0", 3};

// `what` starts each error text. The length is tested before the content, so an oversized text is
// refused without being scanned.
std::expected<void, std::string> check_length_and_text(std::string_view text,
                                                       std::string_view what) {
  if (text.empty()) return std::unexpected(std::string(what) + " is empty");
  if (text.size() > kMaxTopicBytes)
    return std::unexpected(std::string(what) + " is longer than 65535 bytes");
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(what) + " holds a NUL character");
  if (!text::is_valid_utf8(text))
    return std::unexpected(std::string(what) + " is not valid UTF-8");
  return {};
}

}  // namespace

std::expected<void, std::string> check_topic_name(std::string_view topic) {
  if (auto ok = check_length_and_text(topic, "topic name"); !ok) return ok;
  if (holds_any(topic, "+#")) return std::unexpected("topic name holds a wildcard");
  return {};
}

std::expected<void, std::string> check_topic_filter(std::string_view filter) {
  if (auto ok = check_length_and_text(filter, "topic filter"); !ok) return ok;
  std::size_t start = 0;
  for (;;) {
    const auto end = filter.find('/', start);
    // Without a further "/", `end` is npos and the level runs to the end of the text. Empty
    // levels, as in "a//b" or "a/", pass.
    const auto level = filter.substr(start, end == std::string_view::npos ? end : end - start);
    // A wildcard must be its level's only character: "a/+/b" passes, "a+/b" does not.
    if (level.size() > 1 && holds_any(level, "+#"))
      return std::unexpected("topic filter has a wildcard inside a level");
    if (level == "#" && end != std::string_view::npos)
      return std::unexpected("topic filter has \"#\" before its last level");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::expected<std::optional<SharedFilter>, std::string> parse_shared_filter(
    std::string_view filter) {
  constexpr std::string_view prefix = "$share/";
  if (!filter.starts_with(prefix)) return std::optional<SharedFilter>();
  auto rest = filter.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected("shared filter has no topic filter");
  // Only the first "/" after the prefix splits, so "$share/g/a/b" gives group "g" and filter
  // "a/b". The filter part is not checked for wildcard placement here; that is left to
  // `check_topic_filter`.
  SharedFilter shared{rest.substr(0, slash), rest.substr(slash + 1)};
  if (shared.group.empty() || holds_any(shared.group, kWildcardsAndNul))
    return std::unexpected("shared filter has an invalid group name");
  if (shared.filter.empty()) return std::unexpected("shared filter has no topic filter");
  return std::optional<SharedFilter>(shared);
}

bool topic_matches(std::string_view filter, std::string_view topic) {
  // Wildcards at the first level never match the system topics that begin with "$".
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#'))
    return false;
  std::size_t f = 0, t = 0;
  for (;;) {
    const auto f_end = filter.find('/', f);
    const auto f_level = filter.substr(f, f_end == std::string_view::npos ? f_end : f_end - f);
    // Decided before the topic's level is read, since "#" accepts whatever remains, however deep.
    if (f_level == "#") return true;
    const auto t_end = topic.find('/', t);
    const auto t_level = topic.substr(t, t_end == std::string_view::npos ? t_end : t_end - t);
    // "+" accepts an empty level too, so "a/+" matches "a/".
    if (f_level != "+" && f_level != t_level) return false;
    const bool filter_last = f_end == std::string_view::npos;
    const bool topic_last = t_end == std::string_view::npos;
    // Both sides ended on a matching level. If only the topic ended, the filter still has a "/" at
    // `f_end`, so the rest after it can be examined: for topic "a/b", filter "a/b/c" leaves "c"
    // and fails.
    if (filter_last && topic_last) return true;
    // "a/#" also matches "a": the filter's only remaining level is "#".
    if (topic_last) return filter.substr(f_end + 1) == "#";
    // The topic goes deeper than the filter: "a/+" against "a/b/c" stops here.
    if (filter_last) return false;
    f = f_end + 1;
    t = t_end + 1;
  }
}

bool has_wildcard(std::string_view filter) { return holds_any(filter, "+#"); }

std::string_view literal_prefix(std::string_view filter) {
  const auto first = filter.find_first_of("+#");
  if (first == std::string_view::npos) return filter;
  // "+/x" and "#" give an empty prefix, which narrows nothing.
  return filter.substr(0, first);
}

bool valid_organization_key(std::string_view org) {
  return !holds_any(org, kWildcardsAndNul) && org.find('/') == std::string_view::npos;
}

std::string channel_topic(std::string_view org, std::string_view channel) {
  std::string topic;
  topic.reserve(org.size() + 1 + channel.size());
  topic.append(org).push_back('/');
  topic.append(channel);
  return topic;
}

// Undoes `channel_topic` as long as the organization key holds no "/", which
// `valid_organization_key` ensures: "acme/a/b" gives "acme" and "a/b". A topic without "/" comes
// back whole as the organization, with an empty channel.
TopicParts split_channel_topic(std::string_view topic) {
  const auto slash = topic.find('/');
  if (slash == std::string_view::npos) return {topic, {}};
  return {topic.substr(0, slash), topic.substr(slash + 1)};
}

}  // namespace corvane::realtime
