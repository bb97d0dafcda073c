#pragma once
// Admission of interfaces that answer early: the run is started in the background and the caller
// gets a request id at once (202), unless the node already carries too many such runs (429).

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"

namespace corvane::http_server {

class EarlyAdmission : public std::enable_shared_from_this<EarlyAdmission> {
 public:
  // `node_permits` runs may be in flight on the node at once.
  explicit EarlyAdmission(std::uint64_t node_permits);

  // The node's admission, its permits read from CORVANE__MAX_DETACHED_RUNS_GLOBAL (default 256)
  // on first use.
  static std::shared_ptr<EarlyAdmission> process_wide();

  // Checks the organisation cap (CORVANE__MAX_DETACHED_RUNS, read now, default 64) and takes a
  // node permit; admitted, starts `runner` on `request` detached on the current executor and
  // answers 202 {"accepted":true,"request_id":...}; refused, 429 with retry-after 1 and
  // {"accepted":false,"error":...}. The run's own answer is dropped.
  boost::asio::awaitable<HttpResponse> admit(RunRequest request, HeaderList product,
                                             InterfaceRunner runner);

  std::uint64_t in_flight() const { return in_flight_.load(); }
  std::uint64_t free_permits() const { return free_permits_.load(); }

 private:
  struct Slot;
  std::atomic<std::uint64_t> in_flight_{0};  // the organisation counter (one organisation here)
  std::atomic<std::uint64_t> free_permits_;
};

// The value of a cap variable: an optional "+" and decimal digits; `fallback` otherwise.
std::uint64_t read_cap(const char* name, std::uint64_t fallback);

}  // namespace corvane::http_server
