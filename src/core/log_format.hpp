#pragma once
// The text of one log line: a compact JSON object with "timestamp", "level", "target" and
// "fields", followed by a line feed.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/log_field.hpp"

namespace corvane::log {

// Longest `message` text written whole, in bytes; a longer one is cut and marked.
inline constexpr std::size_t max_message_bytes = 512;
inline constexpr std::string_view truncation_mark = "\u2026[truncated]";

// RFC 3339 in UTC with microseconds (truncated) and "Z": 2026-01-05T09:30:00.250000Z.
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// The whole line, line feed included. Fields keep the order of their first recording, a name
// recorded again replaces the value in place, and "log.file", "log.module_path" and "log.line" are
// left out. A `message` written as a JSON string longer than max_message_bytes is cut at the last
// character boundary at or before that length and followed by truncation_mark. Text that is not
// valid UTF-8 has each bad byte replaced by U+FFFD so that the line stays valid JSON.
std::string format_log_line(std::chrono::system_clock::time_point now, Level level,
                            std::string_view target, std::span<const Field> fields);


}  // namespace corvane::log
