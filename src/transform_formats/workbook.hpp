#pragma once
// Reading one sheet of a spreadsheet workbook (XLSX, ODS or XLS, detected from the bytes) into
// rows. Runs on the CPU pool; every size the file claims is bounded before it is trusted.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "transform_formats/decode_bounds.hpp"

namespace corvane::transform_formats {

// An array of rows: objects keyed by the header row when `headers`, otherwise arrays. At most
// `row_bound` data rows are returned. A package's parts inflate within `bounds.part` each and
// `bounds.input` together, whatever sizes their entries state, and the cells, strings and parser
// buffers the read keeps take at most `bounds.kept`. The read ends once `stop` is requested, and
// past `seconds` (the node's core::document_reader_seconds() when not given) with
// reading_time_refusal. An XLS workbook is read in a child
// process that may take `bounds.input` bytes of memory beyond its start (its rows handed back as
// text of at most as many bytes); the others are read here, watched at every piece of a part they
// inflate, every few thousand records and every row they build.
std::expected<boost::json::value, std::string> read_workbook(
    std::string_view bytes, const std::optional<std::string>& sheet, bool headers,
    std::uint64_t row_bound, const DecodeBounds& bounds = decode_bounds(node_input_bound()),
    std::stop_token stop = {}, std::optional<unsigned> seconds = std::nullopt);

}  // namespace corvane::transform_formats
