/*
 * Limits background runs with two atomic counters: one counts up to the organisation cap, the
 * other counts node permits down to zero. admit takes the count first and the permit second, then
 * hands both to a Slot that travels with the detached run and gives them back when it is
 * destroyed. The caller's 202 is built without waiting for the run, whose outcome reaches only the
 * log.
 */
#include "http_server/admission.hpp"

#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/env_settings.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace corvane::http_server {

namespace {
constexpr std::string_view target = "corvane_http_server";
constexpr std::uint64_t kDefaultOrgCap = 64;
constexpr std::uint64_t kDefaultNodeCap = 256;
}  // namespace

// The organisation count and node permit that one admitted run holds until it ends, however it
// ends.
struct EarlyAdmission::Slot {
  // Keeps the admission object alive while a run is out, so the destructor still has counters to
  // give back to.
  std::shared_ptr<EarlyAdmission> owner;
  explicit Slot(std::shared_ptr<EarlyAdmission> o) : owner(std::move(o)) {}
  // The constructor takes nothing: admit has already moved both counters, and the destructor
  // returns one of each. A copy would return them twice.
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    owner->free_permits_.fetch_add(1);
    owner->in_flight_.fetch_sub(1);
  }
};

std::uint64_t read_cap(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  return env::parse_plain_u64(value).value_or(fallback);
}

EarlyAdmission::EarlyAdmission(std::uint64_t node_permits) : free_permits_(node_permits) {}

std::shared_ptr<EarlyAdmission> EarlyAdmission::process_wide() {
  static const std::shared_ptr<EarlyAdmission> instance =
      std::make_shared<EarlyAdmission>(read_cap("CORVANE__MAX_DETACHED_RUNS_GLOBAL", kDefaultNodeCap));
  return instance;
}

namespace {

HttpResponse refused(HeaderList product, std::string message) {
  boost::json::object body;
  body["accepted"] = false;
  body["error"] = std::move(message);
  product.push_back({"retry-after", "1"});
  return {429, std::move(product), json::to_text(body)};
}

// Takes everything by value because the coroutine outlives the admit call that starts it. The slot
// comes as shared_ptr<void> since Slot is private to EarlyAdmission; the pointer still runs Slot's
// destructor.
boost::asio::awaitable<void> run_detached(std::shared_ptr<void> slot, InterfaceRunner runner,
                                          RunRequest request, std::string request_id) {
  // Copied out first, as `request` is moved into the runner and both log lines need the name.
  std::string name = request.interface_name;
  try {
    // Called inside the try, so a runner that throws before returning its awaitable is logged like
    // a run that fails later.
    auto op = runner(std::move(request));
    co_await std::move(op);
    CORVANE_DEBUG(target, "detached run finished", {"interface_name", name},
                  {"request_id", request_id});
  } catch (const std::exception& e) {
    CORVANE_ERROR(target, "detached run failed", {"interface_name", name},
                  {"request_id", request_id}, {"error", e.what()});
  }
  slot.reset();
}

}  // namespace

boost::asio::awaitable<HttpResponse> EarlyAdmission::admit(RunRequest request, HeaderList product,
                                                           InterfaceRunner runner) {
  std::uint64_t org_cap = read_cap("CORVANE__MAX_DETACHED_RUNS", kDefaultOrgCap);
  std::uint64_t current = in_flight_.load();
  // A failed exchange reloads `current`, so the cap is tested again on the fresh value and
  // parallel callers cannot pass it together: at 63 of 64 one gets in and the next sees 64. A cap
  // of 0 refuses every run.
  do {
    if (current >= org_cap) {
      co_return refused(std::move(product),
                        "organisation is at its limit of " + std::to_string(org_cap) +
                            " concurrent respond: early runs; retry when one finishes, or raise "
                            "CORVANE__MAX_DETACHED_RUNS");
    }
  } while (!in_flight_.compare_exchange_weak(current, current + 1));

  std::uint64_t permits = free_permits_.load();
  do {
    if (permits == 0) {
      // The organisation count was already taken above; without this step each refusal for want of
      // a permit would use up one place for good.
      in_flight_.fetch_sub(1);
      co_return refused(std::move(product),
                        "this node is at its limit of " +
                            std::to_string(read_cap("CORVANE__MAX_DETACHED_RUNS_GLOBAL",
                                                    kDefaultNodeCap)) +
                            " concurrent respond: early runs; retry shortly");
    }
  } while (!free_permits_.compare_exchange_weak(permits, permits - 1));

  auto slot = std::make_shared<Slot>(shared_from_this());
  std::string request_id = to_string(new_uuid_v4());
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor,
                        run_detached(std::move(slot), std::move(runner), std::move(request),
                                     request_id),
                        boost::asio::detached);

  boost::json::object body;
  body["accepted"] = true;
  body["request_id"] = request_id;
  co_return HttpResponse{202, std::move(product), json::to_text(body)};
}

}  // namespace corvane::http_server
