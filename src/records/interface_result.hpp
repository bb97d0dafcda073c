#pragma once
// The record of one finished interface run as other nodes and the trace collection read it back:
// JSON text of an object (members by name, unknown and repeated members refused) or of an array in
// field order that may stop before `interface`. The writer is transforms::write_interface_result_json.

#include <expected>
#include <string>
#include <string_view>

#include "transforms/run_result.hpp"

namespace corvane::records {

// The run record of `text`, or the reader's message (with its line and column). Times are read as
// whole seconds and kept as milliseconds, as a run holds them.
std::expected<transforms::InterfaceResult, std::string> read_interface_result(std::string_view text);

}  // namespace corvane::records
