/*
 * Turns PDF bytes into text, either directly or in a child process. The isolated form sends the
 * byte limit and the document as one input to work registered under a name; that work splits the
 * input, runs the direct extraction and answers with a flag character before the text or the
 * refusal. The parent first turns each way the child can end into a message and only then reads
 * the flag, so both sides must agree on this framing.
 */
#include "transform_formats/pdf_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "core/cpu_pool.hpp"
#include "core/isolated_child.hpp"
#include "transform_formats/decode_bounds.hpp"

namespace corvane::transform_formats {

std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes,
                                                         std::uint64_t max_bytes) {
  // Poppler reports damaged files on standard error; the caller gets its own message instead.
  static std::once_flag quiet;
  // The error function is global to the library, so one call per process is enough, even when
  // several threads arrive together.
  std::call_once(quiet, [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  });
  // The document refers to the caller's bytes without copying them, so they must stay valid until
  // `doc` is destroyed.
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
    // The separator goes by page index, not by text: pages "a", "" and "b" give "a\n\nb", while a
    // page that cannot be created adds nothing.
    if (i > 0) text.push_back('\n');
    poppler::byte_array utf8 = page->text().to_utf8();
    text.append(utf8.data(), utf8.size());
    // Checked after the append, so a cut-off text is longer than `max_bytes`, which is how the
    // caller recognises it.
    if (text.size() > max_bytes) break;
  }
  return text;
}

namespace {

constexpr std::string_view kPdfWork = "pdf-text";

// The child's side: "<max_bytes>\n" and the document in; "1" and the text (at most `max_bytes` + 1
// bytes of it), or "0" and the refusal, out.
std::string pdf_text_work(std::string_view input) {
  const auto line = input.find('\n');
  if (line == std::string_view::npos) return "0the PDF could not be read: no input";
  const std::uint64_t max_bytes = std::strtoull(std::string(input.substr(0, line)).c_str(), nullptr, 10);
  // Only the first line feed separates; later ones belong to the document.
  auto text = extract_pdf_text(input.substr(line + 1), max_bytes);
  if (!text) return "0" + text.error();
  // The one byte past the limit keeps the overflow visible: with a limit of 10, a text of 500
  // bytes comes back as 11 and one of 10 stays 10.
  text->resize(std::min<std::uint64_t>(text->size(), max_bytes + 1));
  return "1" + *text;
}

// The executable started again as a reader knows the work by its name.
[[maybe_unused]] const bool pdf_work_registered =
    core::register_isolated_work(kPdfWork, &pdf_text_work);

}  // namespace

std::expected<std::string, std::string> extract_pdf_text_isolated(std::string_view bytes,
                                                                  std::uint64_t max_bytes,
                                                                  std::uint64_t memory_bytes,
                                                                  std::stop_token stop) {
  core::ChildLimits limits;
  limits.memory_bytes = memory_bytes;
  limits.seconds = core::document_reader_seconds();
  // Its flag and at most `max_bytes` + 1 bytes of text, or a refusal within the node's input bound.
  limits.answer_bytes = std::max<std::uint64_t>(limits.answer_bytes, max_bytes + 2);
  std::string input = std::to_string(max_bytes) + "\n";
  input.append(bytes);
  auto child = core::run_isolated(kPdfWork, input, limits, std::move(stop));
  using End = core::ChildResult::End;
  if (child.end == End::Oversized) {
    return std::unexpected("the PDF could not be read: its reader answered more than " +
                           std::to_string(limits.answer_bytes) + " bytes");
  }
  if (child.end == End::OutOfMemory) {
    return std::unexpected("the PDF could not be read: reading it needs more than " +
                           describe_bound(memory_bytes, kInputMultiple));
  }
  if (child.end == End::TimedOut) {
    return std::unexpected("the PDF could not be read: " + reading_time_refusal(limits.seconds));
  }
  if (child.end == End::Stopped) return std::unexpected(std::string(core::kCpuPoolShuttingDown));
  if (child.end == End::NoProcess) {
    return std::unexpected(std::string("the PDF could not be read: no process for the reader"));
  }
  // The work puts a flag before every answer, so an empty one counts as a failure; this also
  // guards the index below.
  if (child.end != End::Answered || child.answer.empty()) {
    return std::unexpected(
        std::string("the PDF could not be read: the input could not be processed (malformed)"));
  }
  if (child.answer[0] == '0') return std::unexpected(child.answer.substr(1));
  // A lone "1" is a success with empty text.
  return child.answer.substr(1);
}

}  // namespace corvane::transform_formats
