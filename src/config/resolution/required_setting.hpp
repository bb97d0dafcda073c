#pragma once
// A setting an action cannot do without: where it connects, what it sends or writes (an upload's
// bytes and key, a recipient, a path), or the key a check verifies with. A marker in it that
// resolves to nothing or to null fails the action by the setting's name before any I/O, instead
// of standing as "null".

#include <cstdint>
#include <string_view>

namespace corvane::config {

// What the setting is for, which its failure tells.
enum class RequiredKind : std::uint8_t { Address, Value, Key };

struct RequiredSetting {
  std::string_view name;  // as a configuration writes it ("http.url"); empty: no such setting
  RequiredKind kind = RequiredKind::Address;
};

}  // namespace corvane::config
