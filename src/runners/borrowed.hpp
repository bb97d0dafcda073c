#pragma once
// The borrowed-request evaluation: a compiled interface whose actions only check and reshape the
// request's `data` answers straight from the raw body, parsed once, with no outside effect. What it
// does not handle (another kind of action, a marker to resolve, a failing check, a body that is not
// JSON) it leaves to the ordinary path, which then gives every answer, errors included.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/owner.hpp"
#include "plan/exec_plan.hpp"

namespace corvane::runners {

struct RunServices;

// The envelope (one member per action, as the action runner writes it) or nothing: not handled.
// Every "time.ms" is 0 and every "time.start.ms" is `start_ms`. `owner` is the run's, which its
// checks run for; it must outlive the returned awaitable.
boost::asio::awaitable<std::optional<boost::json::value>> evaluate_borrowed(
    const config::CompiledInterface& plan, std::string_view raw_body, std::uint64_t start_ms,
    const RunServices& services, const Owner& owner);

// Whether a test sets only the members this evaluation takes (`value` among them).
bool borrowable_test(const config::Test& test);

}  // namespace corvane::runners
