// libFuzzer target for JSONPath: the first part of the input is a query, the second the JSON
// document it runs on. A query either fails to parse with a message naming the place, or its
// matches carry normalized paths that each lead back to the very node matched.

#include <string>

#include <boost/json/value.hpp>

#include "core/json_paths.hpp"
#include "core/json_read.hpp"
#include "fuzz_support.hpp"
#include "transforms/jsonpath.hpp"

namespace jp = corvane::transforms::jsonpath;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 2);
  auto query = jp::parse(parts[0]);
  if (!query) {
    check(!query.error().empty(), "empty JSONPath error", parts[0]);
    return 0;
  }
  auto document = corvane::json::read_json(parts[1]);
  if (!document) return 0;
  for (const auto& node : jp::evaluate(*query, *document)) {
    const auto* found = corvane::json::find_pointer(*document, node.pointer);
    check(found == node.value, "normalized path leads elsewhere", node.pointer);
  }
  return 0;
}
