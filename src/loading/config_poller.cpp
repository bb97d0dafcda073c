#include "loading/config_poller.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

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
// the next tick polls again.
void run_config_poller(boost::asio::io_context& io, std::shared_ptr<PollerState> state) {
  for (;;) {
    boost::asio::post(io, [state] {
      try {
        poll_once(*state);
      } catch (const std::exception& e) {
        CORVANE_ERROR(kTarget, "config poll panicked; polling continues on the next tick",
                      {"error", e.what()});
      }
    });
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::expected<void, std::string> start_config_poller(boost::asio::io_context& io,
                                                     std::optional<std::string> config_ids) {
  CORVANE_INFO(kTarget, "starting config poller");
  auto state = std::make_shared<PollerState>();
  state->config_ids = std::move(config_ids);
  try {
    std::thread(run_config_poller, std::ref(io), std::move(state)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the config poller thread: ") + e.what());
  }
  return {};
}

}  // namespace corvane::loading
