// libFuzzer target for what a WebSocket client controls before any I/O: the first byte picks
// the part, the rest is the client's bytes.
//   even: a text frame, read as JSON (else a JSON string of its text) and put to the recognition
//         rule of session messages; what the rule gives must hold what its kind promises;
//   odd:  the binary frames of MQTT over WebSocket before the CONNECT, cut in two at a point the
//         second byte picks; the examiner's answer for the first piece must stay the answer for
//         the whole when it was final, and "too large" only comes past the cap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/unicode_text.hpp"
#include "fuzz_support.hpp"
#include "websocket/mqtt_bridge.hpp"
#include "websocket/session.hpp"

namespace ws = corvane::websocket;
using corvane::fuzz::check;

namespace {

void session_frame(std::string_view text) {
  boost::json::value frame;
  if (auto parsed = corvane::json::read_json(text)) {
    frame = std::move(*parsed);
  } else {
    frame = boost::json::string(corvane::text::utf8_lossy(text));
  }
  auto message = ws::recognize_session_message(frame);
  if (!message) return;
  check(frame.is_object(), "only objects are session messages");
  const auto& object = frame.as_object();
  if (auto* publish = std::get_if<ws::PublishMessage>(&*message)) {
    check(!publish->channels.empty(), "a publish names a channel");
    check(object.contains("cx_publish") && !object.contains("cx_subscribe") &&
              !object.contains("cx_unsubscribe"),
          "cx_publish decides only after the keys before it");
  } else if (auto* enter = std::get_if<ws::PresenceEnterMessage>(&*message)) {
    check(!enter->channel.empty() && !enter->member.id.empty(),
          "a presence entry names a channel and a member");
  } else if (std::holds_alternative<ws::SubscribeMessage>(*message)) {
    check(object.contains("cx_subscribe"), "a subscribe comes from cx_subscribe");
  }
}

void connect_prelude(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t cut = bytes[0] % (bytes.size());
  const auto whole = bytes.subspan(1);
  const auto first = whole.subspan(0, std::min(cut, whole.size()));
  const auto early = ws::examine_connect_prelude(first);
  const auto late = ws::examine_connect_prelude(whole);
  using Kind = ws::PreludeVerdict::Kind;
  if (early.kind == Kind::Level || early.kind == Kind::NotConnect) {
    check(late.kind == early.kind && late.level == early.level, "a final answer stays");
  }
  if (late.kind == Kind::TooLarge) check(whole.size() > ws::kPreludeCap, "too large only past the cap");
  if (late.kind == Kind::Level) check((whole[0] >> 4) == 1, "a level only from a CONNECT");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = std::span(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    session_frame(corvane::fuzz::as_text(rest.data(), rest.size()));
  } else {
    connect_prelude(rest);
  }
  return 0;
}
