#pragma once
// The result of one finished interface run, and its record as other nodes and the trace
// collection read it back: JSON text of an object (members by name, unknown and repeated members
// refused) or of an array in field order that may stop before `interface`. The writer is
// write_interface_result_json.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/uuid.hpp"

namespace corvane::records {

struct InterfaceResult {
  std::uint64_t start_time = 0;  // milliseconds since the Unix epoch
  std::uint64_t end_time = 0;
  std::optional<std::uint16_t> http_code;
  boost::json::value data;
  std::optional<boost::json::object> headers;
  Uuid run_uuid;
  std::optional<std::string> interface_name;
  // A finished body text prepared by a run path that writes its own reply; not part of the JSON.
  std::optional<std::string> raw_body;
};

// {"start_time":..,"end_time":.. (whole seconds),"http_code":..,"data":..,"headers":..,"run_uuid":"..",
// "interface":".."} compact; "interface" only when the run has a name.
std::string write_interface_result_json(const InterfaceResult& result);

// The run record of `text`, or the reader's message (with its line and column). Times are read as
// whole seconds and kept as milliseconds, as a run holds them.
std::expected<InterfaceResult, std::string> read_interface_result(std::string_view text);

}  // namespace corvane::records
