#include "transform_formats/pdf_text.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "transform_formats/decode_bounds.hpp"
#include "transform_formats/isolated_child.hpp"

namespace corvane::transform_formats {

std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes,
                                                         std::uint64_t max_bytes) {
  // Poppler reports damaged files on standard error; the caller gets its own message instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  });
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return std::unexpected(std::string("the PDF could not be read: not a PDF document"));
  if (doc->is_locked()) {
    return std::unexpected(std::string("the PDF could not be read: the document is encrypted"));
  }
  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    if (i > 0) text.push_back('\n');
    poppler::byte_array utf8 = page->text().to_utf8();
    text.append(utf8.data(), utf8.size());
    if (text.size() > max_bytes) break;
  }
  return text;
}

std::expected<std::string, std::string> extract_pdf_text_isolated(std::string_view bytes,
                                                                  std::uint64_t max_bytes,
                                                                  std::uint64_t memory_bytes) {
  ChildLimits limits;
  limits.memory_bytes = memory_bytes;
  auto child = run_in_child(
      [&] {
        auto text = extract_pdf_text(bytes, max_bytes);
        if (!text) return "0" + text.error();
        text->resize(std::min<std::uint64_t>(text->size(), max_bytes + 1));
        return "1" + *text;
      },
      limits);
  using End = ChildResult::End;
  if (child.end == End::OutOfMemory) {
    return std::unexpected("the PDF could not be read: reading it needs more than " +
                           describe_bound(memory_bytes, kInputMultiple));
  }
  if (child.end == End::NoProcess) {
    return std::unexpected(std::string("the PDF could not be read: no process for the reader"));
  }
  if (child.end != End::Answered || child.answer.empty()) {
    return std::unexpected(
        std::string("the PDF could not be read: the input could not be processed (malformed)"));
  }
  if (child.answer[0] == '0') return std::unexpected(child.answer.substr(1));
  return child.answer.substr(1);
}

}  // namespace corvane::transform_formats
