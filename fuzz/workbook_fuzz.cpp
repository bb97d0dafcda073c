// libFuzzer target: any bytes either read into an array of at most the bounded number of rows, or
// fail with a message; the workbook readers must never take the process down.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/isolated_child.hpp"
#include "transform_formats/workbook.hpp"

// FreeXL 1.0.6 loses a few hundred bytes on some malformed XLS files inside its own reader; that
// is the library's leak, not ours, and would otherwise stop every run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfreexl.so\n"; }

// The XLS reader runs in a fresh process of this executable: started so, it does the reader's
// work and ends before libFuzzer reads its arguments.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  corvane::core::run_isolated_work_if_asked(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool headers : {true, false}) {
    auto rows = corvane::transform_formats::read_workbook(bytes, std::nullopt, headers, 50);
    if (!rows) {
      if (rows.error().empty()) std::abort();
      continue;
    }
    if (!rows->is_array() || rows->as_array().size() > 50) std::abort();
  }
  return 0;
}
