// libFuzzer target for media types: a text either is no media type, or reads into one whose
// normalized form reads again to the same type, subtype and parameters.

#include "fuzz_support.hpp"
#include "http_server/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = corvane::fuzz::as_text(data, size);
  auto type = corvane::http_server::parse_media_type(text);
  if (!type) return 0;
  corvane::fuzz::check(!type->type.empty() && !type->subtype.empty(), "empty type", text);
  for (const auto& [name, value] : type->params) {
    auto found = type->param(name);
    corvane::fuzz::check(found.has_value(), "parameter not found by its name", name);
  }
  auto again = corvane::http_server::parse_media_type(type->normalized);
  corvane::fuzz::check(again.has_value(), "normalized form does not read", type->normalized);
  corvane::fuzz::check(again->type == type->type && again->subtype == type->subtype &&
                           again->params == type->params && again->normalized == type->normalized,
                       "normalized form reads differently", type->normalized);
  return 0;
}
