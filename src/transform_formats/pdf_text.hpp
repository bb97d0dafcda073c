#pragma once
// Text extraction from PDF bytes, stopped once the text passes `max_bytes`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::transform_formats {

// The text of every page in page order, pages separated by a line feed. Once the text is longer
// than `max_bytes` the remaining pages are not read (the caller refuses such a text).
std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes,
                                                         std::uint64_t max_bytes);

}  // namespace corvane::transform_formats
