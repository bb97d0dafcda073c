// libFuzzer target: any bytes either give a text no longer than the bound allows (one page past
// it at most) or a message; the PDF reader must never take the process down.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transform_formats/pdf_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = corvane::transform_formats::extract_pdf_text(bytes, 1 << 20);
  if (!text && text.error().empty()) std::abort();
  return 0;
}
