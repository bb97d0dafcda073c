#pragma once
// How much of an interface's runs execution capture records: a mode, or a window that switches
// itself off.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

enum class CaptureMode { Off, Errors, All };

extern const SchemaDocs capture_mode_schema;
template <>
inline const WordEnum word_enum<CaptureMode>{"CaptureMode", {"off", "errors", "all"},
    &capture_mode_schema};

#define CAPTURE_WINDOW_FIELDS(F)                                                                   \
  F(CaptureMode, mode, )                                                                           \
  F(std::optional<std::uint32_t>, for_minutes, .omit_when_absent())                                \
  F(std::optional<std::uint32_t>, for_runs, .omit_when_absent())
struct CaptureWindow {
  CORVANE_RECORD_FIELDS(CAPTURE_WINDOW_FIELDS)
  bool operator==(const CaptureWindow&) const = default;
};

// The plain mode is tried first, so a one-key map naming a mode is a mode, not a window.
struct CaptureSetting : std::variant<CaptureMode, CaptureWindow> {
  using variant::variant;
  static constexpr std::string_view choice_name = "CaptureSetting";
  static const SchemaDocs schema_docs;
  bool operator==(const CaptureSetting&) const = default;
};

}  // namespace corvane::config
