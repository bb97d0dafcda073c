#pragma once
// Which headers of the incoming request an outbound request passes through.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"

namespace corvane::config {

// `true` passes every incoming header; a list passes only the headers it names.
struct ProxyHeaders : std::variant<bool, std::vector<std::string>> {
  using variant::variant;
  static constexpr std::string_view choice_name = "ProxyHeaders";
  static const SchemaDocs schema_docs;
  bool operator==(const ProxyHeaders&) const = default;
};

}  // namespace corvane::config
