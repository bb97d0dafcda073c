#pragma once
// The process's descriptors sized once it is up, before its listeners open: what it holds counted,
// the parts of what the limit leaves set for the listeners and the rest of the process, and the
// listeners' spare descriptors opened.

#include <expected>
#include <string>

namespace corvane::program {

// Measures the budget (core::measure_process_descriptor_budget), logs its parts and opens the
// reserve's spares, warning when not all of them could be opened. The error, when the limit
// leaves less than the node can serve with, names the limit and what the node needs.
std::expected<void, std::string> size_descriptor_parts();

// The same refusal asked before the start-up opens anything of its own (configurations,
// databases), so that a limit the process is close to already is named, not met as a step that
// fails for want of a descriptor. The parts are sized later, by size_descriptor_parts.
std::expected<void, std::string> check_descriptor_room();

}  // namespace corvane::program
