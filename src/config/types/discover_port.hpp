#pragma once
// The port of discovered members whose backend gives none: a number, or a text that becomes one
// once its template markers are resolved.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "config/model/choice.hpp"

namespace corvane::config {

struct DiscoverPort : std::variant<std::uint16_t, std::string> {
  using variant::variant;
  static constexpr std::string_view choice_name = "DiscoverPort";
  static const SchemaDocs schema_docs;
  bool operator==(const DiscoverPort&) const = default;
};

}  // namespace corvane::config
