#pragma once
// The byte budget of one run: strings, arrays and objects the filter builds are allocated from
// a memory resource that counts the bytes they hold while they live, and refuses an allocation
// that would take the run past its budget before it is made. Sizeable allocations also look at
// the run's clock, so a few huge steps cannot outlast the time budget.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>

#include <boost/json/memory_resource.hpp>

namespace corvane::jq {

// Thrown by the resource; the run reports it as "filter exceeded its byte budget of N bytes".
struct BudgetExceeded : std::bad_alloc {
  const char* what() const noexcept override { return "jq byte budget exceeded"; }
};
// Thrown by the resource when the run's time is up.
struct TimeExceeded : std::bad_alloc {
  const char* what() const noexcept override { return "jq time budget exceeded"; }
};

class ByteBudget final : public boost::json::memory_resource {
 public:
  // `self` learns where the resource lives (the storage that owns it hides its type).
  ByteBudget(std::uint64_t limit, std::chrono::steady_clock::time_point deadline,
             const ByteBudget** self)
      : limit_(limit), deadline_(deadline) {
    *self = this;
  }

  // Fails when `bytes` more would pass the budget; for buffers built outside JSON values, whose
  // size is known before they are allocated.
  void reserve(std::uint64_t bytes) const;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t live() const { return live_.load(std::memory_order_relaxed); }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override;
  void do_deallocate(void* p, std::size_t n, std::size_t align) override;
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  const std::uint64_t limit_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<std::uint64_t> live_{0};
};

}  // namespace corvane::jq
