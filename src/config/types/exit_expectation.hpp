#pragma once
// The exit codes that count as success for a command step: one code, a list of codes, or a word
// ("any" lets every code pass).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"

namespace corvane::config {

struct ExitExpectation : std::variant<std::int64_t, std::vector<std::int64_t>, std::string> {
  using variant::variant;
  static constexpr std::string_view choice_name = "ExitExpectation";
  static const SchemaDocs schema_docs;
  bool operator==(const ExitExpectation&) const = default;
};

}  // namespace corvane::config
