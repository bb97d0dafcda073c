#include "program/housekeeping.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/discovery.hpp"
#include "template_sources/hosted_variables.hpp"

namespace corvane::program {

void sweep_stale_entries() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  template_sources::process_hosted_variables().sweep_stale_entries(now);
}

boost::asio::awaitable<void> housekeeping_ticker() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    sweep_stale_entries();
    discovery::sweep_discovery_cache();
    // Missed ticks are not skipped: each fires at once until the schedule has caught up.
    next += std::chrono::seconds(60);
  }
}

config::Database control_plane_database(std::string host, std::uint16_t port, std::string user,
                                        std::string pass, std::string dbname) {
  config::Database database;
  database.driver = "postgres";
  database.host = std::move(host);
  database.port = port;
  database.user = std::move(user);
  database.pass = std::move(pass);
  database.dbname = std::move(dbname);
  database.max_open_conns = 5;
  database.max_idle_conns = 3;
  return database;
}

}  // namespace corvane::program
