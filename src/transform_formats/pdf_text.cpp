#include "transform_formats/pdf_text.hpp"

#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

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

}  // namespace corvane::transform_formats
