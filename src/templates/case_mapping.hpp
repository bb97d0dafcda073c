#pragma once
// Full Unicode case mapping of UTF-8 texts (ß becomes SS; lower-casing applies the final sigma).

#include <string>
#include <string_view>

namespace corvane::templates {

std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

}  // namespace corvane::templates
