#pragma once
// Typed resolution of settings just before use: a setting that is exactly one reference to the
// request takes the referenced value with its JSON type; general settings resolve their markers
// to a value, a flag or a list of texts.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/action.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<std::optional<boost::json::value>> resolve_whole_request_reference(
    std::string text, const RunContext& run);
boost::asio::awaitable<std::string> resolve_request_text(std::string text, const RunContext& run);
boost::asio::awaitable<std::optional<std::string>> resolve_optional_request_text(
    std::optional<std::string> text, const RunContext& run);
boost::asio::awaitable<boost::json::value> resolve_request_value(boost::json::value value,
                                                                 const RunContext& run);
boost::asio::awaitable<config::StateSet> resolve_state_set_arguments(config::StateSet set,
                                                                    const RunContext& run);
boost::asio::awaitable<config::StateAction> resolve_state_arguments(config::StateAction action,
                                                                   const RunContext& run);

boost::asio::awaitable<boost::json::value> resolve_marked_value(boost::json::value value,
                                                                const RunContext& run);
boost::asio::awaitable<bool> resolve_flag(std::optional<boost::json::value> value,
                                          const RunContext& run);
boost::asio::awaitable<std::vector<std::string>> resolve_text_list(boost::json::value value,
                                                                   const RunContext& run);

// A value as it is written into a text: a JSON text as its characters, others as compact JSON.
std::string value_text(const boost::json::value& value);

}  // namespace corvane::runners
