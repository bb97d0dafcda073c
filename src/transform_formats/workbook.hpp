#pragma once
// Reading one sheet of a spreadsheet workbook (XLSX, ODS or XLS, detected from the bytes) into
// rows. Runs on the CPU pool; every size the file claims is bounded before it is trusted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::transform_formats {

// The inflated size of one XML part of a package that a read accepts: a small archive must not
// expand without limit.
inline constexpr std::uint64_t kMaxWorkbookPartBytes = 256ull * 1024 * 1024;

// An array of rows: objects keyed by the header row when `headers`, otherwise arrays. At most
// `row_bound` data rows are returned.
std::expected<boost::json::value, std::string> read_workbook(std::string_view bytes,
                                                             const std::optional<std::string>& sheet,
                                                             bool headers,
                                                             std::uint64_t row_bound);

}  // namespace corvane::transform_formats
