#pragma once
// Installing the process's logger at start-up, and writing the log steps of actions.

#include <optional>
#include <span>
#include <string_view>

#include "core/log_field.hpp"
#include "core/log_filter.hpp"
#include "core/run_mode.hpp"

namespace corvane::log {

class Logger;

// The filter variable: when set to valid UTF-8 whose entries all parse, it is the whole filter.
inline constexpr const char* filter_variable = "CORVANE_LOG";
// The level text used when init_logger is given none.
inline constexpr const char* level_variable = "CORVANE_LOG_LVL";
// A deployment stage reported by the start-up event.
inline constexpr const char* stage_variable = "CORVANE__STAGE";

// The level a level text selects, after Unicode upper-casing without trimming: TRACE, DEBUG, INFO,
// WARN or WARNING, ERROR, CRIT or CRITICAL; anything else, "ERR" and "" included, means INFO.
LevelFilter level_text_filter(std::string_view text);

// The level of an action's log step, after Unicode upper-casing: as level_text_filter, except
// that "ERR" also names ERROR.
Level log_step_level(std::string_view level);

// The filter from a level text (else the level variable's value, else "INFO") and the filter
// variable's value; absent values stand for variables unset or not valid UTF-8. An empty filter
// variable lets nothing through; one entry that does not parse discards the whole variable.
Filter choose_filter(std::optional<std::string_view> level,
                     std::optional<std::string_view> level_variable_value,
                     std::optional<std::string_view> filter_variable_value);

// The start-up event: "logger initialized" with svc, mode and, when not empty, stage.
void log_start(const Logger& logger, RunMode mode, std::string_view stage);

// Builds the logger from the level text and the environment, installs it for the whole process
// and writes the start-up event. Call once, before anything logs: a second call stops the process
// with a message beginning "failed to set global default subscriber" (status 101).
void init_logger(std::optional<std::string_view> level, RunMode mode);

// One log step of an action: its text and its level name.
struct LogMessageItem {
  std::string_view msg;
  std::string_view level;
};

// One event per item, in order, with the target "corvane_logger" and the single field `message`.
void emit_log_messages(std::span<const LogMessageItem> messages);
void emit_log_messages(const Logger& logger, std::span<const LogMessageItem> messages);

}  // namespace corvane::log
