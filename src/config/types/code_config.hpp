#pragma once
// The long form of a code step: the script with its options.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

// How the script sees its input.
enum class CodeMode { AllItems, EachItem };

template <>
inline const WordEnum word_enum<CodeMode>{"CodeMode", {"all_items", "each_item"}};

// The language a code step is written in.
enum class CodeLanguage { Js };

template <>
inline const WordEnum word_enum<CodeLanguage>{"CodeLanguage", {"js"}};

// Request data reaches the script as data, never spliced into its text: `source` is never resolved.
#define CODE_CONFIG_FIELDS(F)                                                                      \
  F(std::string, source, .resolution(Resolution::Never).doc("The script"))                         \
  F(std::optional<CodeMode>, mode,                                                                 \
    .doc("Whether the script sees every item at once, or runs once per item"))                     \
  F(std::optional<std::string>, input,                                                             \
    .doc("What becomes items; the previous action's data when absent"))                            \
  F(std::optional<std::uint64_t>, timeout_ms,                                                      \
    .doc("Wall-clock budget of one execution, in milliseconds"))                                   \
  F(std::optional<std::uint64_t>, memory_bytes, .doc("Heap ceiling of one execution, in bytes"))   \
  F(std::optional<CodeLanguage>, language, .doc("Which language the source is written in"))        \
  F(std::optional<NameMap<std::string>>, dependencies,                                             \
    .doc("Packages the script may import, name to version range"))
struct CodeConfig {
  CORVANE_RECORD_FIELDS(CODE_CONFIG_FIELDS)
  bool operator==(const CodeConfig&) const = default;
};

}  // namespace corvane::config
