/*
 * Keeps the process switches that choose a run's road, one atomic slot for each, filled from the
 * environment when first asked for. read_once fills a slot that has a variable of its own, while
 * read_fastpath fills two slots from a single value. set_fast_switch writes the same slots, and
 * road_settings joins them with what the run services say before run_road asks for the choice.
 */
#include "runners/fast_switches.hpp"

#include <atomic>
#include <cstdint>

#include "runners/run_context.hpp"

namespace corvane::runners {
namespace {

enum : std::uint8_t { kUnread = 0, kOff = 1, kOn = 2 };

// Two first readers racing read the same variable and store the same answers.
bool read_once(std::atomic<std::uint8_t>& slot, const char* name,
               bool (*rule)(std::optional<std::string_view>)) {
  std::uint8_t state = slot.load(std::memory_order_relaxed);
  if (state == kUnread) {
    state = rule(env::raw_value(name)) ? kOn : kOff;
    slot.store(state, std::memory_order_relaxed);
  }
  return state == kOn;
}

std::atomic<std::uint8_t> fastpath_slot{kUnread};
std::atomic<std::uint8_t> borrow_slot{kUnread};
std::atomic<std::uint8_t> decode_slot{kUnread};
std::atomic<std::uint8_t> one_query_slot{kUnread};

// CX_FASTPATH, read once for both of its rules: the compiled path for every interface, and the
// one-query road.
void read_fastpath() {
  const auto value = env::raw_value("CX_FASTPATH");
  std::uint8_t unread = kUnread;
  // The exchange writes only over kUnread, so an answer that set_fast_switch stored earlier stays.
  fastpath_slot.compare_exchange_strong(unread, fastpath_switch_on(value) ? kOn : kOff,
                                        std::memory_order_relaxed);
  // A failed exchange puts the slot's present value into `unread`. If fastpath_slot already held
  // kOn, `unread` is now 2, and without this reset the next exchange would compare one_query_slot
  // with 2 and leave it unread.
  unread = kUnread;
  // One value can give two answers: "yes" leaves the compiled path off and the one-query road on.
  one_query_slot.compare_exchange_strong(unread, decode_bytes_on(value) ? kOn : kOff,
                                         std::memory_order_relaxed);
}

}  // namespace

void set_fast_switch(FastSwitch which, bool on) {
  // DecodeBytes is what remains at the end of the chain, so a new enumerator would land on
  // decode_slot until it gets a branch.
  auto& slot = which == FastSwitch::FastPath ? fastpath_slot
               : which == FastSwitch::Borrow ? borrow_slot
               : which == FastSwitch::OneQuery ? one_query_slot
                                               : decode_slot;
  slot.store(on ? kOn : kOff, std::memory_order_relaxed);
}

plan::RoadSettings road_settings() {
  if (fastpath_slot.load(std::memory_order_relaxed) == kUnread ||
      one_query_slot.load(std::memory_order_relaxed) == kUnread) {
    read_fastpath();
  }
  plan::RoadSettings settings;
  settings.fastpath = fastpath_slot.load(std::memory_order_relaxed) == kOn;
  settings.one_query = one_query_slot.load(std::memory_order_relaxed) == kOn;
  settings.borrow = read_once(borrow_slot, "CX_FASTPATH_BORROW", fastpath_switch_on);
  return settings;
}
plan::RoadSettings road_settings(const RunServices& services) {
  plan::RoadSettings settings = road_settings();
  settings.managed = services.managed();
  settings.run_tests = services.run_tests;
  return settings;
}

plan::RoadChoice run_road(const config::IntegrationConfig& config,
                          const config::Interface& interface, const plan::RoadAsk& ask,
                          const RunServices& services) {
  return plan::choose_road(config, interface, road_settings(services), ask);
}

bool decode_bytes_enabled() { return read_once(decode_slot, "CX_DECODE_BYTES", decode_bytes_on); }

}  // namespace corvane::runners
