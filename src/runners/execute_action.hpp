#pragma once
// One attempt of one action: the fixed pipeline `pre_log`, conditional input, the special inputs,
// the kind's executor (one row of the dispatch table), then post-assertions, `only_new` and
// post-transforms. Every failure ends in the returned record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<ActionRun> execute_action(ActionRun record, const RunContext& run,
                                                 std::uint32_t attempt);

// The steps after the kind's executor: post-assertions, `only_new`, the attempt's failure told
// (with the times since `started`, when the attempt began), post-transforms.
boost::asio::awaitable<void> finish_attempt(Attempt& attempt, WallTime started);

// The data of an input that names the request: the body query "a|body::jq" (the identity query
// over the body) or a request reference, resolved into the attempt's record as the action runner
// resolves them; false, with the record untouched, for any other input. `input` is the text as
// templates::action_input_text reads it, the fast path's as the runner's.
boost::asio::awaitable<bool> take_request_input(Attempt& attempt, std::string_view input);

// After trimming: "a|", a source among ip, body, test, params, headers, request and raw_body,
// an optional sub-path after "::" and an optional closing "|", with no second "a|".
bool is_request_reference(std::string_view text);
// The body of a text that is exactly one marker "a|...|", or nothing.
std::optional<std::string_view> whole_reference_inner(std::string_view text);

// Emits an action's log list (`pre_log`, `post_log`...) at the levels its entries name.
void emit_action_logs(const std::optional<config::LogList>& list);

}  // namespace corvane::runners
