// The recognition rule of session messages, apart from their handling so that it builds alone
// (the fuzz target links it without the runners).

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "websocket/session.hpp"

namespace corvane::websocket {

namespace json = boost::json;

namespace {

// Both integer kinds are needed because Boost.JSON parses 5 as a signed integer and uses the
// unsigned kind only above the signed range. Negative numbers, fractions, 5.0 and strings give
// nothing.
std::optional<std::uint64_t> history_count(const json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) {
    return static_cast<std::uint64_t>(value.get_int64());
  }
  return std::nullopt;
}

// Null stands for both a missing key and a value that is no string, so callers need one test. The
// pointer leads into the object and is valid only as long as that object is unchanged.
const json::string* string_member(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found ? found->if_string() : nullptr;
}

// A channel list is a string or an array; anything else is a field of the wrong type. (An array
// of no strings names no channel, and is still a list.)
bool names_channels(const json::value& value) { return value.is_string() || value.is_array(); }

SessionMessage malformed(std::string error) { return MalformedMessage{std::move(error)}; }

}  // namespace

// Array items that are not strings are skipped without an error: ["a", 1, "b"] gives "a" and "b".
// Order and duplicates are kept.
std::vector<std::string> channel_list(const json::value& value) {
  std::vector<std::string> out;
  if (const auto* text = value.if_string()) {
    out.emplace_back(*text);
  } else if (const auto* array = value.if_array()) {
    for (const auto& item : *array) {
      if (const auto* s = item.if_string()) out.emplace_back(*s);
    }
  }
  return out;
}

// The order of the tests is the precedence. A frame with both cx_subscribe and cx_publish
// subscribes, and its publish part is ignored; if the cx_subscribe value is malformed, the frame
// is answered as malformed and later keys are not tried. Values are copied out, so the result does
// not depend on the frame's lifetime.
std::optional<SessionMessage> recognize_session_message(const json::value& frame) {
  const auto* object = frame.if_object();
  if (object == nullptr) return std::nullopt;
  if (const auto* value = object->if_contains("cx_subscribe")) {
    if (!names_channels(*value)) {
      return malformed("cx_subscribe needs a channel or a list of channels");
    }
    SubscribeMessage message;
    message.channels = channel_list(*value);
    if (const auto* history = object->if_contains("history")) {
      // An unusable history does not spoil the subscription; it counts as 0, which means no
      // replay.
      message.history = history_count(*history).value_or(0);
    }
    return message;
  }
  if (const auto* value = object->if_contains("cx_unsubscribe")) {
    if (!names_channels(*value)) {
      return malformed("cx_unsubscribe needs a channel or a list of channels");
    }
    return UnsubscribeMessage{channel_list(*value)};
  }
  if (const auto* value = object->if_contains("cx_publish")) {
    const auto* body = value->if_object();
    const auto* channels = body ? body->if_contains("channels") : nullptr;
    PublishMessage message;
    if (channels != nullptr) message.channels = channel_list(*channels);
    // One test covers a value that is no object, a missing list and a list without strings, so [1,
    // 2] is malformed here but an empty list for cx_subscribe. Past this line body cannot be null,
    // which the lookups below rely on.
    if (message.channels.empty()) return malformed("cx_publish needs channels");
    // Without a data key the message keeps the default JSON null, and that is what gets published.
    if (const auto* data = body->if_contains("data")) message.data = *data;
    const auto* retain = body->if_contains("retain");
    // Only a JSON true sets the flag; 1 or "true" leaves it false.
    message.retain = retain != nullptr && retain->is_bool() && retain->get_bool();
    return message;
  }
  if (const auto* value = object->if_contains("cx_presence_enter")) {
    const auto* body = value->if_object();
    const auto* channel = body ? string_member(*body, "channel") : nullptr;
    const auto* id = body ? string_member(*body, "id") : nullptr;
    // The null tests come first, so empty() is never called through a null pointer. Passing them
    // also proves body is not null for the state lookup.
    if (channel == nullptr || channel->empty() || id == nullptr || id->empty()) {
      return malformed("cx_presence_enter needs a channel and an id");
    }
    PresenceEnterMessage message;
    message.channel = std::string(*channel);
    message.member.id = std::string(*id);
    if (const auto* state = body->if_contains("state")) message.member.state = *state;
    return message;
  }
  if (const auto* value = object->if_contains("cx_presence_leave")) {
    const auto* body = value->if_object();
    const auto* channel = body ? string_member(*body, "channel") : nullptr;
    if (channel == nullptr) return malformed("cx_presence_leave needs a channel");
    return PresenceLeaveMessage{std::string(*channel)};
  }
  if (const auto* value = object->if_contains("cx_presence_get")) {
    const auto* body = value->if_object();
    const auto* channel = body ? string_member(*body, "channel") : nullptr;
    if (channel == nullptr) return malformed("cx_presence_get needs a channel");
    return PresenceGetMessage{std::string(*channel)};
  }
  return std::nullopt;
}

}  // namespace corvane::websocket
