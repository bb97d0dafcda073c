#pragma once
// Small pieces of the run machinery: a fresh run context, the exit-code test of `expect_exit`, the
// data format a type name stands for, and the test for an opening template marker.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/types/data_type.hpp"
#include "config/types/exit_expectation.hpp"
#include "templates/run_data.hpp"

namespace corvane::transforms {

// The state one run starts with; the runners own what else it holds.
struct RunContext {
  std::shared_ptr<const void> plan;  // the interface's compiled plan, shared
  std::uint64_t run_value = 0;       // kept as the caller gave it
  std::shared_ptr<const std::string> config_name;
  std::shared_ptr<const std::string> interface_name;
  std::shared_ptr<templates::ActionResults> results;
  std::uint64_t actions_completed = 0;
  std::uint64_t actions_failed = 0;
  std::uint16_t response_status = 200;
  std::optional<boost::json::value> response_body;
};

std::shared_ptr<RunContext> new_run_context(std::shared_ptr<const void> plan,
                                            std::uint64_t run_value,
                                            std::shared_ptr<const std::string> config_name,
                                            std::shared_ptr<const std::string> interface_name);

// No expectation accepts 0 only; a code or list accepts its codes; a text accepts everything when
// it is "any" (trimmed, any ASCII case) and nothing otherwise.
bool exit_expectation_matches(const std::optional<config::ExitExpectation>& expectation,
                              std::int64_t exit_code);

// ndjson (ndjson, stream+json, jsonlines, json-lines, jsonl), json, xml, csv, else text; tested
// on the lower-cased name in that order.
config::DataType classify_data_type(std::string_view name);

// True when some "|" follows one of a, e, i (the openings a|, e|, i| of template markers).
bool has_interpolation_marker(std::string_view text);

}  // namespace corvane::transforms
