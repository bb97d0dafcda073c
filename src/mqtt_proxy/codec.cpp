/*
 * Turns MQTT packets into structs and back. A reader takes the body that read_fixed_header
 * delimits, walks it with a Cursor in wire order and returns either the struct or the cursor's
 * first fault; MQTT 5 property blocks go through read_properties, which judges each one by the
 * kProperties table. A writer checks that its texts fit two-byte lengths, builds the body and lets
 * frame() put the fixed header in front. The only shared state is constant tables. Readers do not
 * test the packet type or the header flags; check_fixed_header does that as a separate call.
 * write_publish_with_topic needs a view that view_publish made from the same frame.
 */
#include "mqtt_proxy/codec.hpp"

#include <array>

#include <fmt/format.h>

#include "core/unicode_text.hpp"

namespace corvane::mqtt_proxy::codec {

namespace {

// ---- reading ----

// A cursor over one frame's bytes with a sticky fault: after the first fault every read yields
// zero or empty and the fault text stays the first one.
class Cursor {
 public:
  // The cursor does not own its bytes, and the views it hands out point into them, so the buffer
  // must outlive both.
  explicit Cursor(std::string_view data) : data_(data) {}

  bool failed() const { return failed_; }
  const std::string& fault() const { return fault_; }
  // view_publish derives the position after the topic from this. After a fault it equals the data
  // size and no longer marks a field.
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  // Moving to the end makes at_end() true and remaining() zero, so a loop that runs until at_end()
  // also stops on a fault. Callers must therefore ask failed() before they take at_end() as
  // success.
  void fail(std::string text) {
    if (failed_) return;
    failed_ = true;
    fault_ = std::move(text);
    pos_ = data_.size();
  }

  // The other reads all come down to this one bounds check. It compares n with what remains
  // instead of adding n to the position, so a large n cannot wrap around. A fault consumes nothing
  // and returns an empty view, which looks the same as a successful take of 0 bytes; only failed()
  // tells them apart.
  std::string_view take(std::size_t n, std::string_view what) {
    if (failed_) return {};
    if (n > remaining()) {
      fail(fmt::format("{} runs past the end of the packet ({} bytes needed, {} left)", what, n,
                       remaining()));
      return {};
    }
    auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  std::uint8_t u8(std::string_view what) {
    auto b = take(1, what);
    return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
  }
  std::uint16_t u16(std::string_view what) {
    auto b = take(2, what);
    if (b.size() < 2) return 0;
    // Big-endian: the bytes 0x01 0x2C give 300. The inner casts matter because char may be signed,
    // and a byte such as 0x80 would otherwise spread its sign bit over the high byte.
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[0]) << 8 |
                                      static_cast<std::uint8_t>(b[1]));
  }
  std::uint32_t u32(std::string_view what) {
    auto b = take(4, what);
    if (b.size() < 4) return 0;
    std::uint32_t v = 0;
    for (char c : b) v = v << 8 | static_cast<std::uint8_t>(c);
    return v;
  }
  // Seven value bits per byte, lowest group first, with the top bit meaning that another byte
  // follows: 0xC8 0x01 gives 0x48 + (1 << 7) = 200. Longer forms than needed are accepted, so 0x80
  // 0x00 reads as 0. A fourth byte that still has its top bit set is a fault.
  std::uint32_t varint(std::string_view what) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t b = u8(what);
      // u8 returns 0 on a fault, which would otherwise pass for a final byte and end the integer
      // as if it were complete.
      if (failed_) return 0;
      value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    fail(fmt::format("malformed variable byte integer in {}", what));
    return 0;
  }
  // Two-byte length, then that many bytes.
  std::string_view binary(std::string_view what) {
    const auto n = u16(what);
    return take(n, what);
  }
  // A UTF-8 string: well-formed and without U+0000.
  std::string_view utf8(std::string_view what) {
    auto s = binary(what);
    // An empty view after a fault is valid UTF-8, so the fault has to be tested separately.
    if (failed_) return {};
    if (!text::is_valid_utf8(s)) {
      fail(fmt::format("{} is not valid UTF-8", what));
      return {};
    }
    if (s.find('\0') != std::string_view::npos) {
      fail(fmt::format("{} holds U+0000", what));
      return {};
    }
    return s;
  }
  // Cannot fail, since it asks for exactly what is left; at the end or after a fault it is empty.
  std::string_view rest() { return take(remaining(), "rest"); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string fault_;
};

// ---- properties ----

enum class ValueType : std::uint8_t { None, Byte, TwoByte, FourByte, Varint, Utf8, Binary, Pair };

// Extra rules on a property's value.
enum class ValueRule : std::uint8_t { Any, Flag, NonZero };

// One row of the property table: how the value is encoded, where the property may stand and what
// its number may be. The default type None marks an identifier that is not defined.
struct PropertyInfo {
  ValueType type = ValueType::None;
  std::uint16_t places = 0;  // bit per PropertyPlace
  ValueRule rule = ValueRule::Any;
  const char* name = "";
};

// The enumerator's position is its bit number: Connect gives 0x001 and Auth, the eleventh, 0x400.
// Reordering PropertyPlace changes the named masks consistently, but the literal mask of the user
// property has to be extended when a place is added.
constexpr std::uint16_t bit(PropertyPlace p) { return std::uint16_t{1} << static_cast<int>(p); }

// Indexed directly by identifier, so the size 0x2B is the highest identifier, 0x2A, plus one.
// Identifiers without an assignment below keep type None, and property_info reports them as
// unknown. A higher identifier needs a larger array.
constexpr std::array<PropertyInfo, 0x2B> kProperties = [] {
  using P = PropertyPlace;
  std::array<PropertyInfo, 0x2B> t{};
  const std::uint16_t message = bit(P::Publish) | bit(P::Will);
  t[0x01] = {ValueType::Byte, message, ValueRule::Flag, "payload format indicator"};
  t[0x02] = {ValueType::FourByte, message, ValueRule::Any, "message expiry interval"};
  t[0x03] = {ValueType::Utf8, message, ValueRule::Any, "content type"};
  t[0x08] = {ValueType::Utf8, message, ValueRule::Any, "response topic"};
  t[0x09] = {ValueType::Binary, message, ValueRule::Any, "correlation data"};
  t[0x0B] = {ValueType::Varint, std::uint16_t(bit(P::Publish) | bit(P::Subscribe)),
             ValueRule::NonZero, "subscription identifier"};
  t[0x11] = {ValueType::FourByte, std::uint16_t(bit(P::Connect) | bit(P::Connack) | bit(P::Disconnect)),
             ValueRule::Any, "session expiry interval"};
  t[0x12] = {ValueType::Utf8, bit(P::Connack), ValueRule::Any, "assigned client identifier"};
  t[0x13] = {ValueType::TwoByte, bit(P::Connack), ValueRule::Any, "server keep alive"};
  t[0x15] = {ValueType::Utf8, std::uint16_t(bit(P::Connect) | bit(P::Connack) | bit(P::Auth)),
             ValueRule::Any, "authentication method"};
  t[0x16] = {ValueType::Binary, std::uint16_t(bit(P::Connect) | bit(P::Connack) | bit(P::Auth)),
             ValueRule::Any, "authentication data"};
  t[0x17] = {ValueType::Byte, bit(P::Connect), ValueRule::Flag, "request problem information"};
  t[0x18] = {ValueType::FourByte, bit(P::Will), ValueRule::Any, "will delay interval"};
  t[0x19] = {ValueType::Byte, bit(P::Connect), ValueRule::Flag, "request response information"};
  t[0x1A] = {ValueType::Utf8, bit(P::Connack), ValueRule::Any, "response information"};
  t[0x1C] = {ValueType::Utf8, std::uint16_t(bit(P::Connack) | bit(P::Disconnect)), ValueRule::Any,
             "server reference"};
  t[0x1F] = {ValueType::Utf8,
             std::uint16_t(bit(P::Connack) | bit(P::Puback) | bit(P::Suback) | bit(P::Unsuback) |
                           bit(P::Disconnect) | bit(P::Auth)),
             ValueRule::Any, "reason string"};
  t[0x21] = {ValueType::TwoByte, std::uint16_t(bit(P::Connect) | bit(P::Connack)),
             ValueRule::NonZero, "receive maximum"};
  t[0x22] = {ValueType::TwoByte, std::uint16_t(bit(P::Connect) | bit(P::Connack)), ValueRule::Any,
             "topic alias maximum"};
  t[0x23] = {ValueType::TwoByte, bit(P::Publish), ValueRule::NonZero, "topic alias"};
  t[0x24] = {ValueType::Byte, bit(P::Connack), ValueRule::Flag, "maximum QoS"};
  t[0x25] = {ValueType::Byte, bit(P::Connack), ValueRule::Flag, "retain available"};
  // 0x7FF sets the low eleven bits, one for each PropertyPlace, so a user property may stand in
  // every block.
  t[0x26] = {ValueType::Pair, 0x7FF, ValueRule::Any, "user property"};
  t[0x27] = {ValueType::FourByte, std::uint16_t(bit(P::Connect) | bit(P::Connack)),
             ValueRule::NonZero, "maximum packet size"};
  t[0x28] = {ValueType::Byte, bit(P::Connack), ValueRule::Flag, "wildcard subscription available"};
  t[0x29] = {ValueType::Byte, bit(P::Connack), ValueRule::Flag,
             "subscription identifier available"};
  t[0x2A] = {ValueType::Byte, bit(P::Connack), ValueRule::Flag, "shared subscription available"};
  return t;
}();

// The pointer refers to the constant table and stays valid for the whole program. The size test
// must come first, because an identifier decoded from a packet can be as large as 268,435,455.
const PropertyInfo* property_info(std::uint32_t id) {
  if (id >= kProperties.size() || kProperties[id].type == ValueType::None) return nullptr;
  return &kProperties[id];
}

// A user property may repeat in any block. A subscription identifier may repeat in a PUBLISH, but
// a SUBSCRIBE may carry just one.
bool repeatable(std::uint8_t id, PropertyPlace place) {
  return id == property::kUserProperty ||
         (id == property::kSubscriptionIdentifier && place == PropertyPlace::Publish);
}

// Reads the property block at the cursor. With `out` null the properties are only checked.
void read_properties(Cursor& in, PropertyPlace place, Properties* out) {
  const auto length = in.varint("property length");
  auto block = in.take(length, "property block");
  if (in.failed()) return;
  // A cursor of its own confines every value to the declared block: a string whose length reaches
  // beyond the block is a fault even when the packet has more bytes after it. The outer cursor
  // already stands behind the block.
  Cursor c(block);
  // Indexed by identifier, which is in range because property_info has rejected everything past
  // the table by the time it is used.
  std::array<bool, kProperties.size()> seen{};
  while (!c.at_end()) {
    const auto id = c.varint("property identifier");
    if (c.failed()) break;
    const auto* info = property_info(id);
    if (!info) {
      c.fail(fmt::format("unknown property identifier 0x{:02x}", id));
      break;
    }
    if ((info->places & bit(place)) == 0) {
      c.fail(fmt::format("property {} (0x{:02x}) is not allowed here", info->name, id));
      break;
    }
    // Loses nothing: a known identifier is at most 0x2A.
    const auto small_id = static_cast<std::uint8_t>(id);
    if (seen[id] && !repeatable(small_id, place)) {
      c.fail(fmt::format("property {} (0x{:02x}) given twice", info->name, id));
      break;
    }
    seen[id] = true;
    Property p;
    p.id = small_id;
    switch (info->type) {
      case ValueType::Byte: p.number = c.u8(info->name); break;
      case ValueType::TwoByte: p.number = c.u16(info->name); break;
      case ValueType::FourByte: p.number = c.u32(info->name); break;
      case ValueType::Varint: p.number = c.varint(info->name); break;
      case ValueType::Utf8: p.text = c.utf8(info->name); break;
      case ValueType::Binary: p.text = c.binary(info->name); break;
      case ValueType::Pair:
        p.text = c.utf8("user property name");
        p.value = c.utf8("user property value");
        break;
      case ValueType::None: break;
    }
    if (c.failed()) break;
    // The rules look only at the number, so they have meaning only for integer types; the text and
    // binary rows in the table use Any. A maximum QoS of 2, for example, breaks Flag, and a topic
    // alias of 0 breaks NonZero.
    if (info->rule == ValueRule::Flag && p.number > 1) {
      c.fail(fmt::format("property {} has the value {}", info->name, p.number));
    } else if (info->rule == ValueRule::NonZero && p.number == 0) {
      c.fail(fmt::format("property {} is 0", info->name));
    }
    if (c.failed()) break;
    // Properties stored before a later fault stay in the list, so a caller must drop the list when
    // the cursor has failed.
    if (out) out->push_back(std::move(p));
  }
  // Hands the inner fault to the packet's cursor, where the reader's usual failed() test finds it.
  // Without this a bad block would go unnoticed, because the outer cursor has already moved past
  // it.
  if (c.failed()) in.fail(c.fault());
}

// ---- writing ----

void append_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// Most significant byte first: 300 is written as 00 00 01 2C.
void append_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Strings and binary values above 65,535 bytes cannot be written; the caller checks.
void append_binary(std::string& out, std::string_view s) {
  append_u16(out, static_cast<std::uint16_t>(s.size()));
  out += s;
}

// Must count exactly the bytes append_properties writes for the value, as the block's length
// prefix is computed from it before anything is written. Text and binary add a two-byte length; a
// pair has two of them, hence 4.
std::size_t property_value_size(const Property& p, ValueType type) {
  switch (type) {
    case ValueType::Byte: return 1;
    case ValueType::TwoByte: return 2;
    case ValueType::FourByte: return 4;
    case ValueType::Varint: return varint_size(p.number);
    case ValueType::Utf8:
    case ValueType::Binary: return 2 + p.text.size();
    case ValueType::Pair: return 4 + p.text.size() + p.value.size();
    case ValueType::None: return 0;
  }
  return 0;
}

std::size_t properties_body_size(const Properties& properties) {
  std::size_t n = 0;
  for (const auto& p : properties) {
    const auto* info = property_info(p.id);
    // The 1 is the identifier, which takes a single byte because all known ones are below 0x80. A
    // user property "a" = "bc" counts 1 + 4 + 1 + 2 = 8.
    n += 1 + (info ? property_value_size(p, info->type) : 0);
  }
  return n;
}

// A text the writers can put into a two-byte length field.
bool fits_u16(std::string_view s) { return s.size() <= 0xFFFF; }

// Run by the CONNECT, PUBLISH, SUBSCRIBE and UNSUBSCRIBE writers before append_properties in the
// MQTT 5 layout. It rejects an unknown identifier as well as an overlong text, because neither can
// be encoded.
bool properties_fit(const Properties& properties) {
  for (const auto& p : properties) {
    if (!property_info(p.id)) return false;
    if (!fits_u16(p.text) || !fits_u16(p.value)) return false;
  }
  return true;
}

// First byte, remaining length, then the body; fails above the four-byte length.
std::expected<std::string, std::string> frame(std::uint8_t first_byte, std::string_view body) {
  // Tested on the full size_t before the casts to 32 bits below, which could otherwise cut a huge
  // size down to one that seems to fit.
  if (body.size() > kMaxRemainingLength) {
    return std::unexpected(
        fmt::format("remaining length {} exceeds {}", body.size(), kMaxRemainingLength));
  }
  std::string out;
  // A body of 200 bytes reserves 1 + 2 + 200 = 203, since 200 needs two length bytes.
  out.reserve(1 + varint_size(static_cast<std::uint32_t>(body.size())) + body.size());
  out += static_cast<char>(first_byte);
  append_varint(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// The frame's body after its fixed header, or the frame fault as text.
std::expected<std::pair<std::uint8_t, std::string_view>, std::string> frame_body(
    std::string_view frame) {
  // Bytes behind the frame are cut off here, so a reader's test for leftover bytes concerns this
  // packet alone. The view points into the caller's frame. The packet type is not compared with
  // anything; the caller has to pick the matching reader.
  auto header = read_fixed_header(frame, kMaxRemainingLength);
  if (!header) return std::unexpected(header.error().text());
  return std::pair{header->first_byte,
                   frame.substr(header->header_length, header->remaining_length)};
}

}  // namespace

// ---- fixed header ----

std::string FrameFault::text() const {
  switch (kind) {
    case Kind::InsufficientBytes: return fmt::format("insufficient bytes: {} more needed", value);
    case Kind::MalformedRemainingLength: return "malformed remaining length";
    case Kind::PayloadTooLarge: return fmt::format("payload size limit exceeded: {}", value);
  }
  return {};
}

std::string FrameFault::debug_text() const {
  switch (kind) {
    case Kind::InsufficientBytes: return fmt::format("InsufficientBytes({})", value);
    case Kind::MalformedRemainingLength: return "MalformedRemainingLength";
    case Kind::PayloadTooLarge: return fmt::format("PayloadSizeLimitExceeded({})", value);
  }
  return {};
}

// The length starts at the second byte. For 30 C8 01 the result has a header length of 3 and a
// remaining length of 200. Empty data returns nothing before data[0] is touched.
std::expected<std::optional<FixedHeader>, FrameFault> peek_fixed_header(std::string_view data) {
  std::uint32_t length = 0;
  std::size_t pos = 1;
  for (int i = 0;; ++i) {
    // Comes before the size test so that four length bytes with their top bit set are reported as
    // malformed at once, instead of waiting for a byte that could not help.
    if (i == 4) return std::unexpected(FrameFault{FrameFault::Kind::MalformedRemainingLength, 0});
    if (pos >= data.size()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(data[pos++]);
    length |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  return FixedHeader{static_cast<std::uint8_t>(data[0]), pos, length};
}

std::expected<FixedHeader, FrameFault> read_fixed_header(std::string_view data,
                                                         std::uint32_t limit) {
  using Kind = FrameFault::Kind;
  // No frame is shorter than two bytes, so empty data asks for 2 more and a single byte for 1
  // more.
  if (data.size() < 2) return std::unexpected(FrameFault{Kind::InsufficientBytes, 2 - data.size()});
  auto peeked = peek_fixed_header(data);
  if (!peeked) return std::unexpected(peeked.error());
  // The last byte at hand says that the length goes on, so 1 is the least that is needed; the true
  // number is unknown until the length is complete.
  if (!*peeked) return std::unexpected(FrameFault{Kind::InsufficientBytes, 1});
  const FixedHeader header = **peeked;
  if (header.remaining_length > limit) {
    return std::unexpected(FrameFault{Kind::PayloadTooLarge, header.remaining_length});
  }
  if (data.size() < header.frame_length()) {
    // The number is exact here: 30 0A alone is a frame of 12 bytes, so 10 more are needed.
    return std::unexpected(FrameFault{Kind::InsufficientBytes, header.frame_length() - data.size()});
  }
  return header;
}

namespace {

// What the fixed header of each packet type must hold; indexed by the type.
struct HeaderRule {
  std::string_view name;
  int flags;  // the four low bits of the first byte; kPublishFlags: PUBLISH's own
  bool in_v311;
  std::optional<std::uint32_t> v311_length;  // the one remaining length 3.1.1 allows
  std::optional<std::uint32_t> v5_length;    // the one remaining length MQTT 5 allows
  std::uint32_t v5_least = 0;                // the least remaining length MQTT 5 allows
};

constexpr int kPublishFlags = -1;
// Both markers are negative, so neither can equal real flags, which lie between 0 and 15.
constexpr int kReserved = -2;

// The row position is the packet type. All sixteen values of the upper four bits have a row, so
// the lookup in check_fixed_header needs no range test; rows must not be moved or left out.
constexpr std::array<HeaderRule, 16> kHeaderRules{{
    {"reserved", kReserved, false, std::nullopt, std::nullopt},
    {"CONNECT", 0, true, std::nullopt, std::nullopt},
    {"CONNACK", 0, true, 2, std::nullopt, 2},
    {"PUBLISH", kPublishFlags, true, std::nullopt, std::nullopt},
    {"PUBACK", 0, true, 2, std::nullopt, 2},
    {"PUBREC", 0, true, 2, std::nullopt, 2},
    {"PUBREL", 0b0010, true, 2, std::nullopt, 2},
    {"PUBCOMP", 0, true, 2, std::nullopt, 2},
    {"SUBSCRIBE", 0b0010, true, std::nullopt, std::nullopt},
    {"SUBACK", 0, true, std::nullopt, std::nullopt},
    {"UNSUBSCRIBE", 0b0010, true, std::nullopt, std::nullopt},
    {"UNSUBACK", 0, true, 2, std::nullopt, 2},
    {"PINGREQ", 0, true, 0, 0},
    {"PINGRESP", 0, true, 0, 0},
    {"DISCONNECT", 0, true, 0, std::nullopt},
    {"AUTH", 0, false, std::nullopt, std::nullopt},
}};

}  // namespace

// Needs the whole frame: a partial one gives the insufficient-bytes text rather than a verdict on
// the header.
std::expected<void, std::string> check_fixed_header(std::string_view data, Version version) {
  auto header = read_fixed_header(data, kMaxRemainingLength);
  if (!header) return std::unexpected(header.error().text());
  const std::uint8_t first = header->first_byte;
  const HeaderRule& rule = kHeaderRules[first >> 4];
  const bool v5 = version == Version::V5;
  // Has to precede the flag test, which would otherwise compare the flags with the marker
  // kReserved.
  if (rule.flags == kReserved || (!v5 && !rule.in_v311)) {
    return std::unexpected(fmt::format("packet type {} is reserved", first >> 4));
  }
  const int flags = first & 0x0F;
  if (rule.flags == kPublishFlags) {
    // QoS sits in bits 1 and 2: the first byte 0x36 has the flags 0110, which shift down to 3.
    if (((flags >> 1) & 0x03) == 3) return std::unexpected("PUBLISH with QoS 3");
  } else if (flags != rule.flags) {
    return std::unexpected(fmt::format("{} with the fixed-header flags {:04b} (they must be {:04b})",
                                       rule.name, flags, rule.flags));
  }
  const std::uint32_t length = header->remaining_length;
  const auto exact = v5 ? rule.v5_length : rule.v311_length;
  // An empty optional means no fixed length, and a least length of 0 can never be undercut, so
  // variable-length packets such as SUBSCRIBE pass. A PUBACK of length 4 is a fault in 3.1.1 but
  // passes in MQTT 5.
  if ((exact && length != *exact) || (v5 && length < rule.v5_least)) {
    return std::unexpected(fmt::format("{} with a remaining length of {}", rule.name, length));
  }
  return {};
}

void append_varint(std::string& out, std::uint32_t value) {
  // The body runs at least once, so 0 becomes the single byte 0x00. 200 becomes 0xC8 0x01: the low
  // seven bits with the top bit set, then the rest.
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    if (value) b |= 0x80;
    out += static_cast<char>(b);
  } while (value);
}

std::size_t varint_size(std::uint32_t value) {
  // The limits are 2^7, 2^14 and 2^21, one more group of seven bits each. This must agree with
  // append_varint, because property block lengths are computed with it.
  return value < 128 ? 1 : value < 16'384 ? 2 : value < 2'097'152 ? 3 : 4;
}

// ---- properties ----

Property Property::integer(std::uint8_t id, std::uint32_t number) {
  Property p;
  p.id = id;
  p.number = number;
  return p;
}

Property Property::string(std::uint8_t id, std::string text) {
  Property p;
  p.id = id;
  p.text = std::move(text);
  return p;
}

Property Property::user(std::string name, std::string value) {
  Property p;
  p.id = property::kUserProperty;
  p.text = std::move(name);
  p.value = std::move(value);
  return p;
}

// An empty list still writes its length as one zero byte, which the MQTT 5 layout requires. Fields
// that the type does not use are ignored, and a number too large for a one-byte or two-byte type
// loses its upper bits.
void append_properties(std::string& out, const Properties& properties) {
  append_varint(out, static_cast<std::uint32_t>(properties_body_size(properties)));
  for (const auto& p : properties) {
    const auto* info = property_info(p.id);
    if (!info) continue;
    out += static_cast<char>(p.id);
    switch (info->type) {
      case ValueType::Byte: out += static_cast<char>(p.number & 0xFF); break;
      case ValueType::TwoByte: append_u16(out, static_cast<std::uint16_t>(p.number)); break;
      case ValueType::FourByte: append_u32(out, p.number); break;
      case ValueType::Varint: append_varint(out, p.number); break;
      case ValueType::Utf8:
      case ValueType::Binary: append_binary(out, p.text); break;
      case ValueType::Pair:
        append_binary(out, p.text);
        append_binary(out, p.value);
        break;
      case ValueType::None: break;
    }
  }
}

// ---- CONNECT ----

std::expected<Connect, std::string> read_connect(std::string_view frame, Version version) {
  auto body = frame_body(frame);
  if (!body) return std::unexpected(body.error());
  Cursor in(body->second);
  Connect c;
  c.protocol_name = in.utf8("protocol name");
  if (in.failed()) return std::unexpected(in.fault());
  if (c.protocol_name != "MQTT") {
    return std::unexpected(fmt::format("invalid protocol name \"{}\"", c.protocol_name));
  }
  c.protocol_level = in.u8("protocol level");
  // A missing level byte reads as 0; the failed() test keeps that from being reported as an
  // unsupported level, and the real fault is returned further down.
  if (!in.failed() && c.protocol_level != 4 && c.protocol_level != 5) {
    return std::unexpected(fmt::format("unsupported protocol level {}", c.protocol_level));
  }
  // Example: 0xEE means user name, password, will retain, will QoS 1, a will and clean start, with
  // the reserved bit 0 clear.
  const auto flags = in.u8("connect flags");
  c.keep_alive = in.u16("keep alive");
  if (in.failed()) return std::unexpected(in.fault());
  if (flags & 0x01) return std::unexpected("reserved connect flag is set");
  c.clean_start = flags & 0x02;
  const bool has_will = flags & 0x04;
  const std::uint8_t will_qos = (flags >> 3) & 0x03;
  const bool will_retain = flags & 0x20;
  if (will_qos == 3) return std::unexpected("invalid will QoS 3");
  // Without a will its QoS and retain bits must be zero; a will QoS of 0 with retain clear is the
  // only combination left.
  if (!has_will && (will_qos != 0 || will_retain)) {
    return std::unexpected("will QoS or will retain set without a will");
  }
  if (version == Version::V5) read_properties(in, PropertyPlace::Connect, &c.properties);
  // The payload has no field tags, so the order is fixed: client identifier, will properties, will
  // topic, will message, user name, password. The flags alone tell which of them are there.
  // Because the fault is sticky, one test after the last field covers all of them.
  c.client_id = in.utf8("client identifier");
  if (has_will) {
    Will will;
    will.qos = will_qos;
    will.retain = will_retain;
    if (version == Version::V5) read_properties(in, PropertyPlace::Will, &will.properties);
    will.topic = in.utf8("will topic");
    will.payload = in.binary("will message");
    c.will = std::move(will);
  }
  if (flags & 0x80) c.username = std::string(in.utf8("user name"));
  // Read as binary, so a password that is not UTF-8 is accepted, unlike the user name.
  if (flags & 0x40) c.password = std::string(in.binary("password"));
  if (in.failed()) return std::unexpected(in.fault());
  if (!in.at_end()) return std::unexpected(fmt::format("{} bytes after the payload", in.remaining()));
  return c;
}

// The protocol name and level come from the layout, not from the struct. Writing in 3.1.1 leaves
// out the properties, and so does not check them either.
std::expected<std::string, std::string> write_connect(const Connect& c, Version version) {
  const bool v5 = version == Version::V5;
  if (!fits_u16(c.client_id) || (c.username && !fits_u16(*c.username)) ||
      (c.password && !fits_u16(*c.password)) ||
      (c.will && (!fits_u16(c.will->topic) || !fits_u16(c.will->payload))) ||
      (v5 && (!properties_fit(c.properties) || (c.will && !properties_fit(c.will->properties))))) {
    return std::unexpected("a field is longer than 65535 bytes");
  }
  std::uint8_t flags = 0;
  if (c.clean_start) flags |= 0x02;
  if (c.will) {
    flags |= 0x04;
    // A QoS above 2 is written as 0. Shifted as it stands, 4 would become 0x20 and set the will
    // retain bit.
    flags |= static_cast<std::uint8_t>((c.will->qos <= 2 ? c.will->qos : 0) << 3);
    if (c.will->retain) flags |= 0x20;
  }
  if (c.password) flags |= 0x40;
  if (c.username) flags |= 0x80;
  std::string body;
  // From here on the order must mirror read_connect, and each optional field must be written
  // exactly when its flag was set above, or the reader would take one field for another.
  append_binary(body, "MQTT");
  body += static_cast<char>(v5 ? 5 : 4);
  body += static_cast<char>(flags);
  append_u16(body, c.keep_alive);
  if (v5) append_properties(body, c.properties);
  append_binary(body, c.client_id);
  if (c.will) {
    if (v5) append_properties(body, c.will->properties);
    append_binary(body, c.will->topic);
    append_binary(body, c.will->payload);
  }
  if (c.username) append_binary(body, *c.username);
  if (c.password) append_binary(body, *c.password);
  return frame(0x10, body);
}

// ---- PUBLISH ----

std::expected<PublishView, std::string> view_publish(std::string_view frame, Version version) {
  // Reads the header itself instead of using frame_body, because the offsets in the view need the
  // header's length.
  auto header = read_fixed_header(frame, kMaxRemainingLength);
  if (!header) return std::unexpected(header.error().text());
  const auto body = frame.substr(header->header_length, header->remaining_length);
  PublishView v;
  v.first_byte = header->first_byte;
  v.frame_length = header->frame_length();
  v.qos = (v.first_byte >> 1) & 0x03;
  v.dup = v.first_byte & 0x08;
  v.retain = v.first_byte & 0x01;
  if (v.qos == 3) return std::unexpected("invalid QoS 3");
  Cursor in(body);
  v.topic = in.utf8("topic name");
  // Counted from the start of the frame, not of the body. For 32 07 00 03 "a/b" 00 05 the header
  // takes 2 bytes and the topic with its length 5, so this is 7, where the packet identifier 5
  // begins.
  v.after_topic = header->header_length + in.offset();
  if (v.qos > 0) {
    v.packet_id = in.u16("packet identifier");
    if (!in.failed() && v.packet_id == 0) return std::unexpected("packet identifier 0");
  }
  if (version == Version::V5) {
    const auto start = in.offset();
    // With a null list the block is validated without building any Property, and the cursor ends
    // up just behind it.
    read_properties(in, PropertyPlace::Publish, nullptr);
    if (!in.failed()) {
      // The block's bytes after its length field.
      Cursor block(body.substr(start, in.offset() - start));
      block.varint("property length");
      v.properties = block.rest();
    }
  }
  // The payload has no length of its own; it is whatever the frame has left and may be empty.
  // After a fault this is empty as well, and the next line returns the fault.
  v.payload = in.rest();
  if (in.failed()) return std::unexpected(in.fault());
  return v;
}

// Copies every text out of the frame, so the result may outlive it, unlike a PublishView.
std::expected<Publish, std::string> read_publish(std::string_view frame, Version version) {
  auto view = view_publish(frame, version);
  if (!view) return std::unexpected(view.error());
  Publish p;
  p.dup = view->dup;
  p.qos = view->qos;
  p.retain = view->retain;
  p.topic = view->topic;
  p.packet_id = view->packet_id;
  p.payload = view->payload;
  if (version == Version::V5 && !view->properties.empty()) {
    // The view holds the block without its length, while read_properties expects one, so a prefix
    // is put back first. The cursor's fault is not looked at, because view_publish has already
    // accepted these same bytes. The properties copy their texts, so the local block may go away.
    std::string block;
    append_varint(block, static_cast<std::uint32_t>(view->properties.size()));
    block += view->properties;
    Cursor in(block);
    read_properties(in, PropertyPlace::Publish, &p.properties);
  }
  return p;
}

std::expected<std::string, std::string> write_publish(const Publish& p, Version version) {
  if (!fits_u16(p.topic) || (version == Version::V5 && !properties_fit(p.properties))) {
    return std::unexpected("a field is longer than 65535 bytes");
  }
  std::string body;
  body.reserve(2 + p.topic.size() + 2 + 8 + p.payload.size());
  append_binary(body, p.topic);
  // A QoS 0 message has no packet identifier on the wire, so the one in the struct is ignored
  // then.
  if (p.qos > 0) append_u16(body, p.packet_id);
  if (version == Version::V5) append_properties(body, p.properties);
  body += p.payload;
  // Type 3 in the upper bits, then DUP, QoS and RETAIN: QoS 1 with retain and without DUP gives
  // 0x30 | 0x02 | 0x01 = 0x33.
  const auto first = static_cast<std::uint8_t>(0x30 | (p.dup ? 0x08 : 0) | ((p.qos & 0x03) << 1) |
                                               (p.retain ? 0x01 : 0));
  return frame(first, body);
}

// Needs no version, since everything behind the topic is copied without being interpreted. The
// frame must be the one the view was made from, as the view's offsets are applied to it. Only the
// length of the new topic is checked, not its UTF-8.
std::expected<std::string, std::string> write_publish_with_topic(const PublishView& view,
                                                                 std::string_view frame,
                                                                 std::string_view topic) {
  if (!fits_u16(topic)) return std::unexpected("topic is longer than 65535 bytes");
  // Bounded by the frame length, so bytes of a following packet in the same buffer are not copied.
  const auto tail = frame.substr(view.after_topic, view.frame_length - view.after_topic);
  // The remaining length must be computed anew. Replacing "a/b" by "t/a/b" in a QoS 1 frame
  // without payload gives 2 + 5 + 2 = 9 in 3.1.1, where it was 7.
  const std::size_t remaining = 2 + topic.size() + tail.size();
  if (remaining > kMaxRemainingLength) {
    return std::unexpected(
        fmt::format("remaining length {} exceeds {}", remaining, kMaxRemainingLength));
  }
  std::string out;
  out.reserve(1 + varint_size(static_cast<std::uint32_t>(remaining)) + remaining);
  out += static_cast<char>(view.first_byte);
  append_varint(out, static_cast<std::uint32_t>(remaining));
  append_binary(out, topic);
  out += tail;
  return out;
}

// ---- SUBSCRIBE / UNSUBSCRIBE ----

std::expected<Subscribe, std::string> read_subscribe(std::string_view frame, Version version) {
  auto body = frame_body(frame);
  if (!body) return std::unexpected(body.error());
  Cursor in(body->second);
  Subscribe s;
  s.packet_id = in.u16("packet identifier");
  if (!in.failed() && s.packet_id == 0) return std::unexpected("packet identifier 0");
  if (version == Version::V5) read_properties(in, PropertyPlace::Subscribe, &s.properties);
  // Each turn consumes at least the two length bytes and the options byte or ends in a fault, so
  // the loop terminates. Filters run to the end of the packet; there is no count. Their wildcard
  // syntax is not examined.
  while (!in.failed() && !in.at_end()) {
    Subscription sub;
    sub.filter = in.utf8("topic filter");
    sub.options = in.u8("subscription options");
    if (in.failed()) break;
    if ((sub.options & 0x03) == 3) return std::unexpected("invalid requested QoS 3");
    // MQTT 5 reserves bits 6 and 7, while 3.1.1 reserves everything above the QoS. Options 0x2D
    // (QoS 1, no local, retain as published, retain handling 2) pass in MQTT 5 and are refused in
    // 3.1.1.
    const std::uint8_t reserved = version == Version::V5 ? 0xC0 : 0xFC;
    if (sub.options & reserved) return std::unexpected("reserved subscription option bits are set");
    if (version == Version::V5 && ((sub.options >> 4) & 0x03) == 3) {
      return std::unexpected("invalid retain handling 3");
    }
    s.subscriptions.push_back(std::move(sub));
  }
  // Before the test for an empty list, so that a fault in the first filter is reported as itself
  // and not as missing filters.
  if (in.failed()) return std::unexpected(in.fault());
  if (s.subscriptions.empty()) return std::unexpected("no topic filters");
  return s;
}

std::expected<std::string, std::string> write_subscribe(const Subscribe& s, Version version) {
  if (version == Version::V5 && !properties_fit(s.properties)) {
    return std::unexpected("a property is longer than 65535 bytes");
  }
  std::string body;
  append_u16(body, s.packet_id);
  if (version == Version::V5) append_properties(body, s.properties);
  for (const auto& sub : s.subscriptions) {
    if (!fits_u16(sub.filter)) return std::unexpected("a topic filter is longer than 65535 bytes");
    append_binary(body, sub.filter);
    // The options byte goes out as it stands, without the checks read_subscribe makes.
    body += static_cast<char>(sub.options);
  }
  // Type 8 with the flags 0b0010 that kHeaderRules demands of a SUBSCRIBE.
  return frame(0x82, body);
}

std::expected<Unsubscribe, std::string> read_unsubscribe(std::string_view frame,
                                                         Version version) {
  auto body = frame_body(frame);
  if (!body) return std::unexpected(body.error());
  Cursor in(body->second);
  Unsubscribe u;
  u.packet_id = in.u16("packet identifier");
  if (!in.failed() && u.packet_id == 0) return std::unexpected("packet identifier 0");
  if (version == Version::V5) read_properties(in, PropertyPlace::Unsubscribe, &u.properties);
  while (!in.failed() && !in.at_end()) u.filters.emplace_back(in.utf8("topic filter"));
  // When a filter is faulty the loop has still appended an empty one. Returning here discards it;
  // testing for an empty list first would miss the fault.
  if (in.failed()) return std::unexpected(in.fault());
  if (u.filters.empty()) return std::unexpected("no topic filters");
  return u;
}

std::expected<std::string, std::string> write_unsubscribe(const Unsubscribe& u,
                                                          Version version) {
  if (version == Version::V5 && !properties_fit(u.properties)) {
    return std::unexpected("a property is longer than 65535 bytes");
  }
  std::string body;
  append_u16(body, u.packet_id);
  if (version == Version::V5) append_properties(body, u.properties);
  for (const auto& filter : u.filters) {
    if (!fits_u16(filter)) return std::unexpected("a topic filter is longer than 65535 bytes");
    append_binary(body, filter);
  }
  // Type 10 with the flags 0b0010, as for SUBSCRIBE.
  return frame(0xA2, body);
}

// ---- SUBACK ----

std::string write_suback(const Suback& s, Version version) {
  std::string body;
  append_u16(body, s.packet_id);
  if (version == Version::V5) append_properties(body, s.properties);
  // One byte per filter and no count: the receiver matches codes to filters by position, so the
  // order must be that of the SUBSCRIBE.
  for (auto code : s.codes) body += static_cast<char>(code);
  auto out = frame(0x90, body);
  // Has no error channel: a body above the largest remaining length gives an empty string, which a
  // caller can tell from a packet because a real one has at least its header.
  return out ? std::move(*out) : std::string();
}

}  // namespace corvane::mqtt_proxy::codec
