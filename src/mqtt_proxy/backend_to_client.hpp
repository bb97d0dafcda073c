#pragma once
// What the broker delivers reaches the client here: the bytes read from the backend are cut into
// whole packets, delivered PUBLISH topics lose the organization prefix when namespacing is on, and
// the delivery gate holds back what the client may not be sent.
//
// A filter without wildcards was authorized (or refused) at SUBSCRIBE as the topic it names. A
// wildcard filter ("+", "#") was at most authorized as the filter text, and reaches topics of
// interfaces whose authorizer never saw it. So while a connection holds a wildcard filter, every
// delivered topic it did not subscribe by name is authorized on its own, as a SUBSCRIBE to that
// topic would be, once, before its first message goes out; a PUBLISH held back is acknowledged to
// the broker (PUBACK, or PUBREC and then PUBCOMP) so that the broker's session goes on as if it
// had been delivered. A SUBACK for a SUBSCRIBE forwarded without its refused filters gets their
// refusal codes back. Everything here runs on the connection's strand.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mqtt_proxy/client_to_backend.hpp"
#include "mqtt_proxy/registry.hpp"

namespace corvane::mqtt_proxy {

class DeliveryGate {
 public:
  // Effective filters (as the client wrote them) that went to the broker. Nothing is forgotten on
  // UNSUBSCRIBE: messages a wildcard let through may still be on their way, and a topic
  // subscribed by name was authorized as that topic.
  void subscribed(const std::vector<std::string>& filters);

  // Whether deliveries are checked at all: the connection has subscribed a wildcard filter.
  bool active() const { return wildcards_ > 0; }

  enum class Verdict { Send, Drop, Ask };
  // What to do with a message on `topic` (as the client names it).
  Verdict verdict(std::string_view topic) const;
  // The authorizers' answer for a topic asked about, kept while the connection lasts; past
  // kKeptAnswers they are all forgotten, and asked for again as messages come.
  void decided(std::string topic, bool allowed);

  static constexpr std::size_t kKeptAnswers = 1024;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::size_t wildcards_ = 0;
  std::unordered_set<std::string, TextHash, std::equal_to<>> named_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> answers_;
};

// The SUBACKs the broker owes for SUBSCRIBEs the proxy forwarded without some of their filters:
// the client is answered for every filter it sent, so each such SUBACK gets the refusal codes of
// the held-back filters put back in their places. An entry lives from the SUBSCRIBE to its SUBACK.
class SubackSplices {
 public:
  // `codes` holds one entry per filter of the client's SUBSCRIBE: the refusal code of a filter
  // held back, nothing for one the broker answers (in order).
  void expect(std::uint16_t packet_id, std::vector<std::optional<std::uint8_t>> codes);
  bool empty() const { return owed_.empty(); }
  // The client's SUBACK for the broker's `suback`; nothing when none is owed for its packet
  // identifier. A broker SUBACK that does not read keeps the refusals, its own codes shown as
  // failures.
  std::optional<std::string> splice(std::string_view suback, MqttProtocolVersion version);

 private:
  std::unordered_map<std::uint16_t, std::vector<std::optional<std::uint8_t>>> owed_;
};

// Asks the subscribe authorizers whether the client may be sent messages on a topic.
using DeliveryCheck = std::function<boost::asio::awaitable<bool>(std::string topic)>;

// What the backend-to-client direction keeps between reads.
struct BackendToClientState {
  std::string pending;  // the head of a packet not yet whole
  // QoS 2 deliveries held back and answered with PUBREC here: their PUBREL is answered here too.
  std::unordered_set<std::uint16_t> held_back;
  // SUBACKs owed refusal codes (shared with the client-to-backend direction); none: nothing owed.
  SubackSplices* subacks = nullptr;
};

// Sends the client the whole packets of what is pending followed by `bytes`, keeping an
// incomplete tail. Packets reach the client in the broker's order; a gate check in between sends
// what came before it first. Fails with the text of a failed write, or when the broker's bytes
// cannot be cut into packets while deliveries are checked (the connection then ends).
boost::asio::awaitable<std::expected<void, std::string>> relay_backend_packets(
    BackendToClientState& state, std::string_view bytes, const ProxiedConnection& connection,
    DeliveryGate& gate, const DeliveryCheck& check, PacketSink& client, PacketSink& backend);

}  // namespace corvane::mqtt_proxy
