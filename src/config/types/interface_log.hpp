#pragma once
// One run-log entry of an interface's response settings.

#include <optional>
#include <string>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

// Which outcome of a run writes the log row.
enum class InterfaceLogOn { Error, Success, Any };

template <>
inline const WordEnum word_enum<InterfaceLogOn>{"InterfaceLogOn", {"error", "success", "any"}};

#define INTERFACE_LOG_FIELDS(F)                                                                    \
  F(InterfaceLogOn, on, )                                                                          \
  F(std::optional<std::string>, database, )
struct InterfaceLog {
  CORVANE_RECORD_FIELDS(INTERFACE_LOG_FIELDS)
  bool operator==(const InterfaceLog&) const = default;
};

}  // namespace corvane::config
