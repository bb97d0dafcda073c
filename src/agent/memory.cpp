/*
 * Turns an agent's settings into its opening messages, carries earlier turns in and out of the
 * state store, and handles answers bound to a JSON schema. normalize_agent_input builds the
 * opening, splice_history puts what load_memory returned into it and hands back the turn, and
 * save_memory needs that same history and turn plus the final answer. Loading and saving derive
 * key, namespace and routing alike, so the next load finds what was saved. Store failures are only
 * logged, whereas bad input and unparsable answers come back as errors.
 */
#include "agent/memory.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/tools.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "state/state_dispatch.hpp"

namespace corvane::agent {

namespace {

namespace bj = boost::json;

constexpr std::string_view kTarget = "corvane_actions::agent";
constexpr std::size_t kMemoryBytes = 131072;
constexpr std::uint64_t kThirtyDays = 2'592'000;

bool is_system(const bj::value& message) {
  const auto* object = message.if_object();
  if (object == nullptr) return false;
  const bj::value* role = object->if_contains("role");
  return role != nullptr && role->is_string() && role->get_string() == "system";
}

// Counts only the unbroken run of system messages at the front. For system, system, user it
// returns 2, which is also the index where history goes in.
std::size_t leading_system(const Messages& messages) {
  std::size_t n = 0;
  while (n < messages.size() && is_system(messages[n])) ++n;
  return n;
}

std::string memory_key(const config::AgentMemory& memory) { return "agent_memory." + memory.key; }

state::StateRouting routing(const MemoryPlace& place) {
  state::StateRouting r;
  r.run_mode = place.run_mode;
  r.owner = place.owner;
  return r;
}

}  // namespace

// The configured system text goes first, so system messages that open an input array extend the
// same leading run. Array elements need only be objects here; their role and content are not
// checked.
std::expected<Messages, std::string> normalize_agent_input(const config::AgentAction& settings) {
  Messages messages;
  if (settings.system) {
    messages.emplace_back(bj::object{{"role", "system"}, {"content", *settings.system}});
  }
  if (settings.input) {
    const bj::value& input = *settings.input;
    if (input.is_string()) {
      messages.emplace_back(bj::object{{"role", "user"}, {"content", input}});
    } else if (input.is_array()) {
      for (const auto& element : input.get_array()) {
        if (!element.is_object()) {
          return std::unexpected(std::string("input array must hold {role, content} objects"));
        }
        messages.push_back(element);
      }
    } else {
      const char* got = input.is_null() ? "null" : input.is_object() ? "an object" : "a scalar";
      return std::unexpected(
          fmt::format("input must be a string or an array of messages, got {}", got));
    }
  }
  // Equal counts mean the list is empty or holds nothing but system messages: a system text with
  // an empty input array gives 1 == 1 and fails.
  if (leading_system(messages) == messages.size()) {
    return std::unexpected(std::string("agent has no user message to answer"));
  }
  return messages;
}

bool is_replayable_turn(const bj::value& message) {
  const auto* object = message.if_object();
  // A message with tool_calls is left out because the tool replies it needs have another role and
  // are refused below; replayed alone, its calls would stand unanswered.
  if (object == nullptr || object->contains("tool_calls")) return false;
  const bj::value* role = object->if_contains("role");
  if (role == nullptr || !role->is_string()) return false;
  if (role->get_string() != "user" && role->get_string() != "assistant") return false;
  const bj::value* content = object->if_contains("content");
  return content != nullptr && content->is_string() && !content->get_string().empty();
}

std::string cap_memory_ttl(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  if (trimmed.size() < 2) return std::string(trimmed);
  std::uint64_t unit = 0;
  switch (trimmed.back()) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return std::string(trimmed);
  }
  std::string_view digits = trimmed.substr(0, trimmed.size() - 1);
  // The plus is skipped for the arithmetic only: "+5d" comes back with its sign, while "+90d"
  // becomes "30d".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::string(trimmed);
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(trimmed);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::string(trimmed);  // does not fit 64 bits
    number = number * 10 + digit;
  }
  // Dividing the limit avoids overflowing number * unit. For hours, 2592000 / 3600 is 720, so
  // "720h" stays as written and "721h" becomes "30d".
  if (number > kThirtyDays / unit) return "30d";
  return std::string(trimmed);
}

bj::value agent_response_format(const bj::value& schema) {
  bj::object inner;
  inner["name"] = "answer";
  inner["strict"] = true;
  inner["schema"] = schema;
  bj::object format;
  format["type"] = "json_schema";
  format["json_schema"] = std::move(inner);
  return format;
}

std::expected<bj::value, std::string> parse_schema_answer(bool schema_set, bj::value content) {
  // Content that is not a string, such as null, passes through even with a schema set. Strings are
  // checked for JSON syntax only, not against the schema.
  if (!schema_set || !content.is_string()) return content;
  const std::string_view text = content.get_string();
  auto parsed = json::read_json(text);
  if (parsed) return std::move(*parsed);
  return std::unexpected(fmt::format(
      "agent asked for a schema-constrained answer but the reply did not parse as JSON ({}); the "
      "endpoint may not support `response_format`. Reply was: {}",
      parsed.error().text(), shorten_for_message(text)));
}

Messages splice_history(Messages opening, const Messages& history, Messages& turn) {
  const std::size_t head = leading_system(opening);
  // The turn must be copied before the insert, while everything after head is still this request's
  // own. Opening [S, U] with history [A, B] gives turn [U] and returns [S, A, B, U].
  turn.assign(opening.begin() + static_cast<std::ptrdiff_t>(head), opening.end());
  opening.insert(opening.begin() + static_cast<std::ptrdiff_t>(head), history.begin(),
                 history.end());
  return opening;
}

boost::asio::awaitable<Messages> load_memory(const config::AgentMemory& memory,
                                             const MemoryPlace& place) {
  config::StateGet get;
  get.key = memory_key(memory);
  get.namespace_ = memory.namespace_ ? *memory.namespace_ : place.config_name;
  // The operation and routing outlive the awaited call: it keeps references to both.
  const config::StateAction action(std::in_place_index<0>, std::move(get));
  const state::StateRouting route = routing(place);
  auto op = state::execute_state_action(action, place.config_name, place.organization, route);
  auto loaded = co_await std::move(op);
  if (!loaded) {
    CORVANE_WARN(kTarget, "agent memory unavailable \u2014 answering without history",
                 {"error", std::string_view(loaded.error())});
    co_return Messages{};
  }
  Messages history;
  // A missing value, or one that is not an array, counts as no history.
  if (const bj::value* value = loaded->if_contains("value"); value && value->is_array()) {
    history.assign(value->get_array().begin(), value->get_array().end());
  }
  co_return history;
}

boost::asio::awaitable<void> save_memory(const config::AgentMemory& memory,
                                         const MemoryPlace& place, Messages history,
                                         const Messages& turn, const bj::value& answer) {
  for (const auto& message : turn) {
    if (is_replayable_turn(message)) history.push_back(message);
  }
  if (is_replayable_turn(answer)) history.push_back(answer);
  std::size_t window = memory.window.value_or(10);
  // The window is forced into 1 to 50 and counts messages, not exchanges. With the default 10,
  // nine stored messages plus a question and an answer make 11, so the oldest one goes.
  window = std::clamp<std::size_t>(window, 1, 50);
  if (history.size() > window) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - window));
  }
  bj::array stored(history.begin(), history.end());
  // The limit applies to the serialised array, so it is written out anew after each removal. The
  // oldest message goes first, and the last one left is stored even when it alone exceeds the
  // limit.
  while (stored.size() > 1 && json::to_text(stored).size() > kMemoryBytes) {
    stored.erase(stored.begin());
  }
  config::StateSet set;
  set.key = memory_key(memory);
  set.namespace_ = memory.namespace_ ? *memory.namespace_ : place.config_name;
  set.value = std::move(stored);
  set.ttl = cap_memory_ttl(memory.ttl ? *memory.ttl : std::string("24h"));
  const config::StateAction action(std::in_place_index<1>, std::move(set));
  const state::StateRouting route = routing(place);
  auto op = state::execute_state_action(action, place.config_name, place.organization, route);
  auto saved = co_await std::move(op);
  if (!saved) {
    CORVANE_WARN(kTarget, "agent memory could not be saved \u2014 this turn is forgotten",
                 {"error", std::string_view(saved.error())});
  }
}

}  // namespace corvane::agent
