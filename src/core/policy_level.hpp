#pragma once
// Which network policy a decision comes from. The text form is part of the key of the policy's
// lookup cache and of log events, so it must stay exactly the value's name.

#include <cstdint>
#include <string_view>

namespace corvane {

enum class PolicyLevel : std::uint8_t {
  Config = 0,     // the policy of the whole configuration
  Interface = 1,  // the policy of one interface
};

constexpr std::string_view policy_level_text(PolicyLevel level) {
  return level == PolicyLevel::Interface ? "Interface" : "Config";
}

}  // namespace corvane
