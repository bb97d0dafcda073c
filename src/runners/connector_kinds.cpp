#include "runners/connector_kinds.hpp"

#include <boost/json.hpp>

#include "discovery/discovery.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_discover_kind(Attempt& a) {
  auto op = discovery::run_discovery(*a.record.action->discover);
  auto found = co_await std::move(op);
  if (!found) {
    a.record.error = std::move(found.error());
    co_return;
  }
  a.record.set_data(std::move(*found));
}

}  // namespace corvane::runners
