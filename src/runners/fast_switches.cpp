#include "runners/fast_switches.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/unicode_text.hpp"

namespace corvane::runners {
namespace {

enum : std::uint8_t { kUnread = 0, kOff = 1, kOn = 2 };

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  // A value that is not valid Unicode counts as unset.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Two first readers racing read the same variable and store the same answer.
bool read_once(std::atomic<std::uint8_t>& slot, const char* name,
               bool (*rule)(std::optional<std::string_view>)) {
  std::uint8_t state = slot.load(std::memory_order_relaxed);
  if (state == kUnread) {
    state = rule(environment(name)) ? kOn : kOff;
    slot.store(state, std::memory_order_relaxed);
  }
  return state == kOn;
}

std::atomic<std::uint8_t> fastpath_slot{kUnread};
std::atomic<std::uint8_t> borrow_slot{kUnread};
std::atomic<std::uint8_t> decode_slot{kUnread};
std::atomic<std::uint8_t> one_query_slot{kUnread};

}  // namespace

bool fastpath_switch_on(std::optional<std::string_view> value) {
  return value && (*value == "1" || text::equals_ascii_nocase(*value, "true"));
}

bool decode_bytes_on(std::optional<std::string_view> value) {
  if (!value) return true;
  return !(*value == "0" || text::equals_ascii_nocase(*value, "false") ||
           text::equals_ascii_nocase(*value, "off"));
}

void set_fast_switch(FastSwitch which, bool on) {
  auto& slot = which == FastSwitch::FastPath ? fastpath_slot
               : which == FastSwitch::Borrow ? borrow_slot
               : which == FastSwitch::OneQuery ? one_query_slot
                                               : decode_slot;
  slot.store(on ? kOn : kOff, std::memory_order_relaxed);
}

bool fastpath_enabled() { return read_once(fastpath_slot, "CX_FASTPATH", fastpath_switch_on); }
bool one_query_fastpath_enabled() {
  return read_once(one_query_slot, "CX_FASTPATH", decode_bytes_on);
}
bool fastpath_borrow_enabled() {
  return read_once(borrow_slot, "CX_FASTPATH_BORROW", fastpath_switch_on);
}
bool decode_bytes_enabled() { return read_once(decode_slot, "CX_DECODE_BYTES", decode_bytes_on); }

}  // namespace corvane::runners
