#pragma once
// The wall-clock time of an instant read from the steady clock, for code that already holds a
// steady reading of the moment (the start of a request) and needs its wall-clock time too: the
// offset between the two clocks is read again once the instants move more than a second past
// the last reading, so a step of the system clock shows within a second.

#include <chrono>

namespace corvane::core {

std::chrono::system_clock::time_point wall_time_at(std::chrono::steady_clock::time_point instant);

}  // namespace corvane::core
