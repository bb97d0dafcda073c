#pragma once
// Text extraction from PDF bytes, stopped once the text passes `max_bytes`.

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvane::transform_formats {

// The text of every page in page order, pages separated by a line feed. Once the text is longer
// than `max_bytes` the remaining pages are not read (the caller refuses such a text).
std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes,
                                                         std::uint64_t max_bytes);

// extract_pdf_text in a child process that may map at most `memory_bytes` more than it started
// with: the reader inflates the document's streams and holds a page's text whole, as large as
// the file makes them, and a fault on a malformed file ends only the child. At most
// `max_bytes` + 1 bytes of text come back; a reader that hands back more is ended. A reader past
// its memory: "the PDF could not be read: reading it needs more than <memory_bytes> bytes (8
// times the node's input bound, ...)". Once `stop` is requested the reader is ended.
std::expected<std::string, std::string> extract_pdf_text_isolated(std::string_view bytes,
                                                                  std::uint64_t max_bytes,
                                                                  std::uint64_t memory_bytes,
                                                                  std::stop_token stop = {});

}  // namespace corvane::transform_formats
