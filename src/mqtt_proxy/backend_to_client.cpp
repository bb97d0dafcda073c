/*
 * Carries the broker's byte stream to an MQTT client packet by packet, changing what has to differ
 * and passing the rest on as it came. relay_backend_packets cuts the stream into packets, asks
 * DeliveryGate whether a PUBLISH may go out, strips the organization's namespace from its topic
 * and lets SubackSplices merge codes noted earlier into a SUBACK. ClientBytes collects the result
 * in order and writes it. BackendToClientState keeps what outlasts one call: the bytes of an
 * unfinished packet and the identifiers of QoS 2 messages whose handshake is completed here in the
 * client's place.
 */
#include "mqtt_proxy/backend_to_client.hpp"

#include <optional>

#include "mqtt_proxy/namespacing.hpp"
#include "mqtt_proxy/packets.hpp"

namespace corvane::mqtt_proxy {

namespace asio = boost::asio;

void DeliveryGate::subscribed(const std::vector<std::string>& filters) {
  for (const auto& filter : filters) {
    if (filter.find_first_of("+#") != std::string::npos) {
      // A wildcard can match topics its text does not spell out, so from the first one on
      // verdict() looks at the topic itself.
      ++wildcards_;
    } else {
      named_.insert(filter);
    }
  }
}

// With the filters "a/b" and "a/#", topic "a/b" is sent at once because it was named, while "a/c"
// gives Ask until decided() has stored an answer for it. Without a wildcard every topic is sent.
DeliveryGate::Verdict DeliveryGate::verdict(std::string_view topic) const {
  if (wildcards_ == 0 || named_.contains(topic)) return Verdict::Send;
  auto answer = answers_.find(topic);
  if (answer == answers_.end()) return Verdict::Ask;
  return answer->second ? Verdict::Send : Verdict::Drop;
}

void DeliveryGate::decided(std::string topic, bool allowed) {
  // Bounds the memory: a full table is emptied whole, and the topics it held are simply asked
  // about again.
  if (answers_.size() >= kKeptAnswers) answers_.clear();
  answers_.insert_or_assign(std::move(topic), allowed);
}

// One entry per filter of the SUBSCRIBE, in its order: a value is the code to report for it, an
// empty one is filled from the broker's SUBACK. A second call with the same identifier replaces
// the first.
void SubackSplices::expect(std::uint16_t packet_id,
                           std::vector<std::optional<std::uint8_t>> codes) {
  owed_.insert_or_assign(packet_id, std::move(codes));
}

// Expects one complete packet. Nothing is returned when it is malformed or no codes are owed for
// its identifier, and the caller then passes it on unchanged. The owed codes are used up by the
// first match, since a client may reuse the identifier.
std::optional<std::string> SubackSplices::splice(std::string_view suback,
                                                 MqttProtocolVersion version) {
  auto header = codec::read_fixed_header(suback, kMaxPacketRemainingLength);
  if (!header || header->remaining_length < 2) return std::nullopt;
  std::size_t at = header->header_length;
  const auto packet_id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(suback[at]) << 8) |
                                                    static_cast<std::uint8_t>(suback[at + 1]));
  auto owed = owed_.find(packet_id);
  if (owed == owed_.end()) return std::nullopt;
  const auto codes = std::move(owed->second);
  owed_.erase(owed);
  at += 2;
  // The broker's properties (MQTT 5) go back as they came.
  std::string_view properties;
  if (packet_layout(version) == codec::Version::V5) {
    std::size_t length = 0;
    std::size_t i = at;
    // The property length is a varint of at most four bytes, low seven bits first: 0x81 0x01 is 1
    // + (1 << 7) = 129. The view taken below includes these length bytes.
    for (int shift = 0; i < suback.size() && shift <= 21; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(suback[i++]);
      length |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    // A length running past the packet is cut to what is there, which keeps both views inside the
    // buffer.
    if (i + length > suback.size()) length = suback.size() - i;
    properties = suback.substr(at, i - at + length);
    at = i + length;
  }
  const std::string_view answered = suback.substr(at);
  std::string body{static_cast<char>(packet_id >> 8), static_cast<char>(packet_id & 0xFF)};
  if (packet_layout(version) == codec::Version::V5) {
    // MQTT 5 requires a property length even when there are no properties, so a lone zero byte
    // stands in. Its size is given because a plain literal would end at the zero.
    body += properties.empty() ? std::string_view("\0", 1) : properties;
  }
  std::size_t next = 0;
  for (const auto& code : codes) {
    if (code) {
      body += static_cast<char>(*code);
    } else {
      // Owed codes {empty, 0x87, empty} with the broker's answer 00 01 become 00 87 01. Where the
      // broker sent too few codes, the filter is reported as failed.
      body += next < answered.size() ? answered[next] : static_cast<char>(codec::kSubackFailure);
      ++next;
    }
  }
  std::string out(1, '\x90');
  codec::append_varint(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

namespace {

using Outcome = std::expected<void, std::string>;

// A packet of type `first_byte` with only a packet identifier: PUBACK, PUBREC, PUBCOMP, the same
// in both protocol versions (MQTT 5 leaves out a success reason code).
std::string acknowledgement(char first_byte, std::uint16_t packet_id) {
  return {first_byte, '\x02', static_cast<char>(packet_id >> 8),
          static_cast<char>(packet_id & 0xFF)};
}

// The packet identifier of a PUBREL.
std::optional<std::uint16_t> pubrel_id(std::string_view packet) {
  auto header = codec::read_fixed_header(packet, kMaxPacketRemainingLength);
  if (!header || header->remaining_length < 2) return std::nullopt;
  const auto at = header->header_length;
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(packet[at]) << 8) |
                                    static_cast<std::uint8_t>(packet[at + 1]));
}

// The bytes for the client, built without a copy while nothing is changed: `data` up to the
// packet under way goes out as it stands; once a packet is dropped or rewritten the rest is
// copied into `out`.
class ClientBytes {
 public:
  explicit ClientBytes(std::string_view data) : data_(data) {}
  // The packets up to `end` go out as they came.
  void keep(std::size_t end) {
    // Until something changes only the index moves; afterwards the kept bytes must be appended to
    // stay in order.
    if (changed_) out_ += data_.substr(kept_, end - kept_);
    kept_ = end;
  }
  // The packet [at, end) gives way to `with`.
  void replace(std::size_t at, std::size_t end, std::string_view with) {
    keep(at);
    if (!changed_) {
      // The first change copies what was kept but not yet sent, as `data_` can no longer go out in
      // one piece.
      out_.assign(data_.substr(sent_, at - sent_));
      changed_ = true;
    }
    out_ += with;
    kept_ = end;
  }
  asio::awaitable<Outcome> flush(PacketSink& client) {
    const std::string_view bytes = changed_ ? std::string_view(out_)
                                            : data_.substr(sent_, kept_ - sent_);
    Outcome written;
    if (!bytes.empty()) {
      auto write = client.write(bytes);
      written = co_await std::move(write);
    }
    // Cleared only after the write has finished, because `bytes` may point into `out_`. From here
    // on, packets go out without a copy again.
    out_.clear();
    changed_ = false;
    sent_ = kept_;
    co_return written;
  }

 private:
  std::string_view data_;
  std::string out_;
  bool changed_ = false;
  std::size_t sent_ = 0;  // what went to the client
  std::size_t kept_ = 0;  // what is decided
};

}  // namespace

asio::awaitable<Outcome> relay_backend_packets(BackendToClientState& state, std::string_view bytes,
                                               const ProxiedConnection& c, DeliveryGate& gate,
                                               const DeliveryCheck& check, PacketSink& client,
                                               PacketSink& backend) {
  const bool namespacing = org_namespacing_enabled();
  // The buffer is not touched until the end of the call, so views into it stay valid.
  if (!state.pending.empty()) {
    state.pending.append(bytes);
    bytes = state.pending;
  }
  ClientBytes out(bytes);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto taken = take_complete_packet(bytes.substr(pos));
    if (!taken) {
      // With a gate active, unreadable bytes could hide a PUBLISH nobody checked, so the relay
      // ends instead of passing them on.
      if (gate.active()) {
        co_return std::unexpected("the broker's packets cannot be read: " + taken.error());
      }
      // Nothing is checked: the rest goes out as it came.
      pos = bytes.size();
      out.keep(pos);
      break;
    }
    // The packet is incomplete: its first bytes wait in `state.pending` for the next call.
    if (!*taken) break;
    const std::string_view packet = **taken;
    const std::size_t end = pos + packet.size();
    const auto type = codec::packet_type(static_cast<std::uint8_t>(packet[0]));
    if (type == codec::PacketType::Publish && (namespacing || gate.active())) {
      auto view = parse_publish_packet(packet, c.protocol_version);
      const std::string_view topic =
          view ? (namespacing ? strip_namespace(view->topic, c.organization_uuid) : view->topic)
               : std::string_view();
      bool allowed = true;
      if (gate.active()) {
        auto verdict = view ? gate.verdict(topic) : DeliveryGate::Verdict::Drop;
        if (verdict == DeliveryGate::Verdict::Ask) {
          // Sends the packets already decided before waiting for the answer, so that a slow check
          // does not delay them.
          out.keep(pos);
          auto flush = out.flush(client);
          if (auto flushed = co_await std::move(flush); !flushed) co_return flushed;
          auto asking = check(std::string(topic));
          const bool answer = co_await std::move(asking);
          gate.decided(std::string(topic), answer);
          verdict = answer ? DeliveryGate::Verdict::Send : DeliveryGate::Verdict::Drop;
        }
        allowed = verdict == DeliveryGate::Verdict::Send;
      }
      if (!allowed) {
        out.replace(pos, end, {});
        if (view && view->qos > 0) {
          // The broker will follow the PUBREC with a PUBREL for a message the client never saw;
          // the identifier is kept to catch it.
          if (view->qos == 2) state.held_back.insert(view->packet_id);
          // The broker still awaits an acknowledgement for a dropped message: PUBACK for QoS 1,
          // PUBREC for QoS 2. QoS 0 has none.
          const std::string bytes_of_ack =
              acknowledgement(view->qos == 1 ? '\x40' : '\x50', view->packet_id);
          auto ack = backend.write(bytes_of_ack);
          if (auto acked = co_await std::move(ack); !acked) {
            co_return std::unexpected("acknowledging to the broker: " + acked.error());
          }
        }
      } else if (auto stripped = namespacing ? rewrite_publish_topic(packet, c.organization_uuid,
                                                                     c.protocol_version, false)
                                             : std::nullopt) {
        out.replace(pos, end, *stripped);
      } else {
        out.keep(end);
      }
    } else if (type == codec::PacketType::Suback && state.subacks && !state.subacks->empty()) {
      if (auto spliced = state.subacks->splice(packet, c.protocol_version)) {
        out.replace(pos, end, *spliced);
      } else {
        out.keep(end);
      }
    } else if (type == codec::PacketType::Pubrel && !state.held_back.empty()) {
      const auto id = pubrel_id(packet);
      // Erasing the identifier lets the broker use it again for a message that does reach the
      // client, whose PUBREL must then pass.
      if (id && state.held_back.erase(*id) > 0) {
        out.replace(pos, end, {});
        const std::string bytes_of_ack = acknowledgement('\x70', *id);
        auto complete = backend.write(bytes_of_ack);
        if (auto completed = co_await std::move(complete); !completed) {
          co_return std::unexpected("acknowledging to the broker: " + completed.error());
        }
      } else {
        out.keep(end);
      }
    } else {
      out.keep(end);
    }
    pos = end;
  }
  auto flush = out.flush(client);
  auto flushed = co_await std::move(flush);
  if (!flushed) co_return flushed;
  // `bytes` views either `state.pending`, whose used front is cut off, or the caller's buffer,
  // whose tail is copied. After packets of 10 and 6 bytes and 4 bytes of a third, `pos` is 16 and
  // those 4 bytes remain.
  if (bytes.data() == state.pending.data()) {
    state.pending.erase(0, pos);
  } else {
    state.pending.assign(bytes.substr(pos));
  }
  co_return Outcome{};
}

}  // namespace corvane::mqtt_proxy
