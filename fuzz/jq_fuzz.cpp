// libFuzzer target for the jq interpreter: the first part of the input is a filter, the second
// the JSON text it reads. Parsing, compiling and running must end within the interpreter's
// budgets with a value or an error text; a value must be writable JSON.

#include <string>

#include <boost/json/value.hpp>

#include "core/json_write.hpp"
#include "fuzz_support.hpp"
#include "jq/jq.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 2);
  auto out = corvane::jq::run_jq_on_text(parts[0], parts[1].empty() ? "null" : parts[1]);
  if (!out) {
    corvane::fuzz::check(!out.error().empty(), "empty jq error", parts[0]);
    return 0;
  }
  (void)corvane::json::to_text(*out);
  return 0;
}
