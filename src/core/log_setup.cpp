#include "core/log_setup.hpp"

#include "core/unicode_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/log_format.hpp"
#include "core/logger.hpp"

namespace corvane::log {
namespace {

constexpr std::string_view start_target = "corvane_logger";

// Full Unicode case mapping: "ß" becomes "SS" and the dotless "ı" becomes "I".
std::string unicode_upper(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<LevelFilter> common_level(std::string_view upper) {
  if (upper == "TRACE") return LevelFilter::Trace;
  if (upper == "DEBUG") return LevelFilter::Debug;
  if (upper == "INFO") return LevelFilter::Info;
  if (upper == "WARN" || upper == "WARNING") return LevelFilter::Warn;
  if (upper == "ERROR" || upper == "CRIT" || upper == "CRITICAL") return LevelFilter::Error;
  return std::nullopt;
}

// A variable's value, when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

LevelFilter level_text_filter(std::string_view text) {
  return common_level(unicode_upper(text)).value_or(LevelFilter::Info);
}

Level log_step_level(std::string_view level) {
  const std::string upper = unicode_upper(level);
  if (upper == "ERR") return Level::Error;
  return static_cast<Level>(common_level(upper).value_or(LevelFilter::Info));
}

Filter choose_filter(std::optional<std::string_view> level,
                     std::optional<std::string_view> level_variable_value,
                     std::optional<std::string_view> filter_variable_value) {
  if (filter_variable_value) {
    if (filter_variable_value->empty()) return Filter();
    if (auto parsed = Filter::parse(*filter_variable_value)) return std::move(*parsed);
  }
  const std::string_view text = level ? *level : level_variable_value.value_or("INFO");
  return Filter::of_level(level_text_filter(text));
}

void log_start(const Logger& logger, RunMode mode, std::string_view stage) {
  const Field fields[] = {{"message", "logger initialized"},
                          {"svc", "corvane"},
                          {"mode", run_mode_label(mode)},
                          {"stage", stage}};
  logger.log(Level::Info, start_target, std::span(fields, stage.empty() ? 3 : 4));
}

void init_logger(std::optional<std::string_view> level, RunMode mode) {
  Filter filter = choose_filter(level, env_text(level_variable), env_text(filter_variable));
  if (!install_global_logger(std::make_unique<Logger>(std::move(filter)))) {
    write_stderr_line(
        "failed to set global default subscriber: a logger is already installed in this process\n");
    std::fflush(nullptr);
    std::_Exit(101);
  }
  log_start(*global_logger(), mode, env_text(stage_variable).value_or(""));
}

void emit_log_messages(const Logger& logger, std::span<const LogMessageItem> messages) {
  for (const auto& m : messages) {
    const Field fields[] = {{"message", m.msg}};
    logger.log(log_step_level(m.level), start_target, fields);
  }
}

void emit_log_messages(std::span<const LogMessageItem> messages) {
  if (const Logger* logger = global_logger()) emit_log_messages(*logger, messages);
}

}  // namespace corvane::log
