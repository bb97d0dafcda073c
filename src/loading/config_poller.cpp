#include "loading/config_poller.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"

namespace corvane::loading {

namespace {

constexpr std::string_view kTarget = "corvane_configs::poller";
constexpr auto kPollInterval = std::chrono::seconds(30);

struct PollerState {
  std::optional<std::string> config_ids;
  bool told = false;  // touched by the polls only, which never overlap
  // Set when the runtime shuts down: the thread posts nothing more and ends. A poll is posted
  // only under the mutex, while the runtime is known to be there.
  std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
};

// Tells the poller thread that its runtime is ending: the context shuts its services down before
// it is destroyed, so the thread never posts to a context that is gone.
class PollerStop : public boost::asio::execution_context::service {
 public:
  using key_type = PollerStop;
  static inline boost::asio::execution_context::id id;
  explicit PollerStop(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  void watch(std::shared_ptr<PollerState> state) {
    std::lock_guard lock(mutex_);
    states_.push_back(std::move(state));
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    for (auto& state : states_) {
      std::lock_guard stop(state->mutex);
      state->stopped = true;
      state->stopping.notify_all();
    }
    states_.clear();
  }
  std::mutex mutex_;
  std::vector<std::shared_ptr<PollerState>> states_;
};

void poll_once(PollerState& state) {
  if (!state.config_ids || state.told) return;
  state.told = true;
  CORVANE_WARN(kTarget,
               "--config-ids names hosted configurations, which this build does not fetch: only "
               "the configurations of --config and --config-dir are served",
               {"config_ids", *state.config_ids});
}

// The poller's loop: one poll per tick, handed to the runtime; a poll that throws is logged and
// the next tick polls again. It ends with the runtime.
void run_config_poller(boost::asio::io_context& io, std::shared_ptr<PollerState> state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopped) {
    boost::asio::post(io, [state] {
      try {
        poll_once(*state);
      } catch (const std::exception& e) {
        CORVANE_ERROR(kTarget, "config poll panicked; polling continues on the next tick",
                      {"error", e.what()});
      }
    });
    state->stopping.wait_for(lock, kPollInterval, [&] { return state->stopped; });
  }
}

}  // namespace

std::expected<void, std::string> start_config_poller(boost::asio::io_context& io,
                                                     std::optional<std::string> config_ids) {
  CORVANE_INFO(kTarget, "starting config poller");
  auto state = std::make_shared<PollerState>();
  state->config_ids = std::move(config_ids);
  boost::asio::use_service<PollerStop>(io).watch(state);
  try {
    std::thread(run_config_poller, std::ref(io), std::move(state)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the config poller thread: ") + e.what());
  }
  return {};
}

}  // namespace corvane::loading
