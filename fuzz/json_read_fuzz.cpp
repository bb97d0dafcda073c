// libFuzzer target: any input either fails to read with an error, or reads into a value that the
// writer turns into text which reads back to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = corvane::json::read_json(text);
  if (!value) {
    const std::string message = value.error().text();
    if (message.empty()) std::abort();
    return 0;
  }
  auto again = corvane::json::read_json(corvane::json::to_text(*value));
  if (!again || *again != *value) std::abort();
  return 0;
}
