/*
 * Runs the tests of an assertion block in order and gathers their messages, stored values and
 * status code. run_asserts goes on through the whole block even after failures and returns the
 * full tally. check_asserts awaits it and reduces the tally to the stored values or a single
 * failure.
 */
#include "assertions/assert_runner.hpp"

#include <boost/json/value.hpp>

#include "config/types/assert.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

boost::asio::awaitable<AssertOutcome> run_asserts(std::optional<std::string> path_override,
                                                  std::optional<bj::value> target_override,
                                                  const bj::value& data,
                                                  const config::Assert& block,
                                                  SharedResults results,
                                                  const AssertServices& services,
                                                  const Owner& owner) {
  AssertOutcome outcome;
  // A block without tests has no failures, so check_asserts reports it as a success with null
  // values.
  if (!block.tests || block.tests->empty()) co_return outcome;
  for (const auto& test : *block.tests) {
    // One test at a time: a block's tests never run concurrently.
    auto evaluation =
        evaluate_assert(path_override, target_override, data, test, results, services, owner);
    auto result = co_await std::move(evaluation);
    if (!result) {
      // A test that ends in an error counts as one failed assertion with that text; the http_code
      // set by earlier tests stays.
      outcome.failed.push_back(std::move(result.error()));
      continue;
    }
    outcome.http_code = result->http_code;
    for (auto& p : result->passed) outcome.passed.push_back(std::move(p));
    for (auto& f : result->failed) outcome.failed.push_back(std::move(f));
    for (auto& [name, value] : result->values) {
      // The values stay null until a test stores something. A later test storing the same name
      // overwrites the earlier value.
      if (outcome.values.is_null()) outcome.values = bj::object();
      outcome.values.get_object()[name] = std::move(value);
    }
  }
  co_return outcome;
}

boost::asio::awaitable<std::expected<bj::value, AssertFailure>> check_asserts(
    std::optional<std::string> path_override, std::optional<bj::value> target_override,
    const bj::value& data, const config::Assert& block, SharedResults results,
    const AssertServices& services, const Owner& owner) {
  auto run = run_asserts(std::move(path_override), std::move(target_override), data, block,
                         std::move(results), services, owner);
  auto outcome = co_await std::move(run);
  if (outcome.failed.empty()) co_return std::move(outcome.values);
  AssertFailure failure;
  failure.messages = std::move(outcome.failed);
  // A code from the tests takes precedence over the block's own. On this path the stored values
  // and passed messages are dropped.
  failure.http_code = outcome.http_code ? outcome.http_code : block.http_code_on_error;
  failure.error_message = block.error_message;
  co_return std::unexpected(std::move(failure));
}

}  // namespace corvane::assertions
