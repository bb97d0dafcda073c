#pragma once
// The two written forms of the static member list of service discovery (the `static` key of
// `discover`): one text, or a list whose entries are texts or null.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"

namespace corvane::config {

using RawEntries = std::vector<std::optional<std::string>>;

struct Raw : std::variant<std::string, RawEntries> {
  using variant::variant;
  static constexpr std::string_view choice_name = "Raw";
  bool operator==(const Raw&) const = default;
};

}  // namespace corvane::config
