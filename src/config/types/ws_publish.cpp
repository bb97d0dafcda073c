/*
 * Gives the WebSocket publish settings their record info, with a text for the record and one for
 * each field.
 */
#include "config/types/ws_publish.hpp"

namespace corvane::config {

namespace {

// The raw string keeps the line breaks and indentation that the YAML example depends on, so
// reindenting it to match the code would change the text.
constexpr std::string_view kWsPublishDoc = R"md(Publish a payload to realtime WebSocket channels (server push, fan-out).

Every socket subscribed to any listed channel, on this node and on every peer node,
receives the payload. Fire-and-forget: it does not wait for delivery.

## Example
```yaml
- name: Broadcast
  ws_publish:
    channels: a|body::rooms|    # a string, an array, or a marker
    data: a|Message::result|    # defaults to the body when omitted
```)md";

// `retain` matters to later subscribers: without it, a payload reaches only the sockets subscribed
// at the time. Its text allows a marker as well as a boolean, so the choice may be known only once
// a request arrives.
constexpr std::pair<std::string_view, std::string_view> kWsPublishFieldDocs[] = {
    {"channels", R"md(The channel key or keys to publish to: a string, an array of strings, or an `a|...`
marker that resolves to either.)md"},
    {"data", R"md(The payload pushed to subscribers: an `a|...` marker or inline JSON. When omitted,
the request or message body is pushed.)md"},
    {"retain", R"md(Store the payload as the channel's retained value, so a subscriber that connects, or
reconnects, later receives the current value at once on subscribe. Default `false`.
A literal boolean or an `a|...` marker that resolves to one (`a|body::retain|`), so a
backend route can pass the retain choice through per request.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(WsPublish, WS_PUBLISH_FIELDS, .doc(kWsPublishDoc).docs(kWsPublishFieldDocs))

}  // namespace corvane::config
