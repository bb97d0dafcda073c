#pragma once
// The handler of every request that no fixed route takes: it builds the run input, finds the
// interface that answers the path and method, reads the body, and runs the interface (or admits
// it as an early answer), or answers 404.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "http_server/client_address.hpp"
#include "http_server/http_types.hpp"
#include "http_server/route_table.hpp"
#include "http_server/run_input.hpp"
#include "plan/road.hpp"

namespace corvane::telemetry {
class ApiCounter;
}
namespace corvane::http_server {

class DocsStore;

struct InterfaceHandlerContext {
  // The route table of the loaded configurations; none: every request is a 404.
  std::shared_ptr<const RouteCache> routes;
  InterfaceRunner runner;
  KnownAnswer known_answer;  // none: every run goes to the runner
  KnownAnswerAtOnce known_answer_at_once;
  std::shared_ptr<telemetry::ApiCounter> api_counter;  // handed to every run
  DetachedStarter start_detached;
  TrustedProxies trusted_proxies;
  plan::RoadSettings roads;  // the process switches of the roads (plan::choose_road)
  std::shared_ptr<const DocsStore> docs;  // none: the process-wide API documentation
};

// The interface answering `route_key` (the path without its first "/") and `method` among the
// configurations (see RouteTable).
std::optional<RouteMatch> resolve_route(
    std::vector<std::shared_ptr<const config::IntegrationConfig>> configs,
    std::string_view route_key, std::string_view method);

// The run input's `params`: the query's form pairs, a repeated name keeping the place of its
// first occurrence and the value of its last.
boost::json::object request_params(std::string_view query);
// The run input's `headers`: names lowered, values that are not visible ASCII as "", the last of
// a repeated header winning.
boost::json::object request_header_object(const HeaderList& headers);

boost::asio::awaitable<HttpResponse> handle_interface_request(const InterfaceHandlerContext& context,
                                                              HttpRequest request);

}  // namespace corvane::http_server
