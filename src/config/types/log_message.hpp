#pragma once
// One log entry an action emits at one of its five moments (pre_log, post_log, ...).

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// The level word is free text: the logger interprets it when it emits the entry.
#define LOG_MESSAGE_FIELDS(F)                                                                      \
  F(std::string, msg, )                                                                            \
  F(std::string, level, )                                                                          \
  F(std::optional<bool>, json, )
struct LogMessage {
  CORVANE_RECORD_FIELDS(LOG_MESSAGE_FIELDS)
  bool operator==(const LogMessage&) const = default;
};

}  // namespace corvane::config
