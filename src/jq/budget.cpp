// The counting memory resource behind a run's byte budget.

#include "jq/budget.hpp"

namespace corvane::jq {

namespace {

// Allocations this large also check the clock.
constexpr std::size_t sizeable = 64 * 1024;

}  // namespace

void ByteBudget::reserve(std::uint64_t bytes) const {
  const std::uint64_t now = live();
  // Compared without adding, so a request near 2^64 cannot wrap under the limit.
  if (now > limit_ || bytes > limit_ - now) throw BudgetExceeded{};
  if (bytes >= sizeable && std::chrono::steady_clock::now() > deadline_) throw TimeExceeded{};
}

void* ByteBudget::do_allocate(std::size_t n, std::size_t align) {
  reserve(n);
  void* p = ::operator new(n, std::align_val_t(align));
  live_.fetch_add(n, std::memory_order_relaxed);
  return p;
}

void ByteBudget::do_deallocate(void* p, std::size_t n, std::size_t align) {
  live_.fetch_sub(n, std::memory_order_relaxed);
  ::operator delete(p, std::align_val_t(align));
}

}  // namespace corvane::jq
