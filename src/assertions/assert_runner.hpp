#pragma once
// Evaluation of assertions: one test (`evaluate_assert`: its target from literals, action results,
// markers, jq, value paths or pointers, then its operators) and one block (`run_asserts` with every
// message, `check_asserts` reduced to success or failure). All three suspend only for the template
// engine, the JWK Set fetch and the MCP token lookup; the tests of a block run one after another.
//
// `owner` is whose run the assertions check (an MCP token's verdict is kept in its share, and a
// token naming another organization is refused). The references passed in (data, test or block,
// services, owner) must outlive the returned awaitable.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "assertions/outcome.hpp"
#include "assertions/services.hpp"
#include "core/owner.hpp"
#include "templates/run_data.hpp"

namespace corvane::config {
struct Assert;
}

namespace corvane::assertions {

using SharedResults = std::shared_ptr<const templates::ActionResults>;

boost::asio::awaitable<std::expected<TestOutcome, std::string>> evaluate_assert(
    std::optional<std::string> path_override, std::optional<boost::json::value> target_override,
    const boost::json::value& data, const config::Test& test, SharedResults results,
    const AssertServices& services, const Owner& owner);

boost::asio::awaitable<AssertOutcome> run_asserts(std::optional<std::string> path_override,
                                                  std::optional<boost::json::value> target_override,
                                                  const boost::json::value& data,
                                                  const config::Assert& block,
                                                  SharedResults results,
                                                  const AssertServices& services,
                                                  const Owner& owner);

// The stored values (null when none) or the failure of the block.
boost::asio::awaitable<std::expected<boost::json::value, AssertFailure>> check_asserts(
    std::optional<std::string> path_override, std::optional<boost::json::value> target_override,
    const boost::json::value& data, const config::Assert& block, SharedResults results,
    const AssertServices& services, const Owner& owner);

}  // namespace corvane::assertions
