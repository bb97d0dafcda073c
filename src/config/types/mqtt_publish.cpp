/*
 * Describes the MqttPublish record, the settings of the publish step. A summary with a YAML
 * example and a table of field texts are passed to CORVANE_RECORD_INFO along with the header's
 * field list. No message is published from here; the text states what the step promises, so a
 * change in the step's behaviour has to be carried over to it.
 */
#include "config/types/mqtt_publish.hpp"

namespace corvane::config {

namespace {

// The wait at QoS 1 or 2 is a share of the action's own `timeout`: with 10 s, the publisher has up
// to 9 s to take the message before the action fails. At QoS 0 a busy publisher costs the message
// and not the action.
constexpr std::string_view kMqttPublishDoc = R"md(An `mqtt_publish` action: publish a message from a pipeline to one or more MQTT topics.

Every subscriber to a listed topic, on this node and on every peer node (through the
realtime mesh), receives the payload. This is the pipeline-to-topic direction; the
opposite direction, topic to pipeline, is the ingest consumer of the MQTT system. The
action does not wait for the broker's acknowledgement, but at QoS 1 or 2 it waits for the
node's publisher to take the message (for up to nine tenths of its `timeout`) and fails,
naming the busy publisher, when it does not; at QoS 0 a message the busy publisher cannot
take is dropped and counted in the result's `dropped`.

## Example
```yaml
- name: Push
  mqtt_publish:
    topics: a|body::topic|      # a string, an array, or a marker
    data: a|Order::result|      # defaults to the body when omitted
    qos: 1                      # 0 (default), 1 or 2
    retain: false               # default false
```)md";

// `topics`, `data` and `retain` accept a marker as well as a literal, which is why the struct
// holds them as JSON values; `qos` is a number in the struct, and its text offers no marker.
constexpr std::pair<std::string_view, std::string_view> kMqttPublishFieldDocs[] = {
    {"topics", R"md(The topic or topics to publish to: a string, an array of strings, or an `a|...`
marker that resolves to either.)md"},
    {"data", R"md(The payload published to subscribers: an `a|...` marker or inline JSON. A JSON string
is published as raw text; any other value as its JSON encoding. When omitted, the
request or message body is published.)md"},
    {"qos", R"md(MQTT quality of service of the published message: 0 (at most once, the default),
1 (at least once) or 2 (exactly once).)md"},
    {"retain", R"md(Whether the broker retains the message as the topic's last-known-good value, delivered
to future subscribers when they subscribe. Default `false`. A literal boolean or an
`a|...` marker that resolves to one (`a|body::retain|`).)md"},
};

}  // namespace

CORVANE_RECORD_INFO(MqttPublish,
                    MQTT_PUBLISH_FIELDS, .doc(kMqttPublishDoc).docs(kMqttPublishFieldDocs))

}  // namespace corvane::config
