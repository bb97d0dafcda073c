#pragma once
// The long form of a code step: the script with its options.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

// The packages a script may import, package name to version range. Kept in ascending byte order of
// the name whatever order they were written in, so that the same packages always write out alike;
// a name given twice (JSON text) keeps its later version.
using PackageVersions = std::map<std::string, std::string>;

Status read_package_versions(Deserializer& d, PackageVersions& out);
WriteStatus write_package_versions(Serializer& s, const PackageVersions& v);

template <>
struct ValueReader<PackageVersions> {
  static Status read(Deserializer& d, PackageVersions& out) {
    return read_package_versions(d, out);
  }
};

template <>
struct ValueWriter<PackageVersions> {
  static WriteStatus write(Serializer& s, const PackageVersions& v) {
    return write_package_versions(s, v);
  }
};

template <>
struct MarkWalker<PackageVersions> {
  static void collect(PackageVersions& v, std::vector<MarkedSlot>& out) {
    for (auto& [name, version] : v) collect_marked(version, out);
  }
};

// How the script sees its input.
enum class CodeMode { AllItems, EachItem };

extern const SchemaDocs code_mode_schema;
template <>
inline const WordEnum word_enum<CodeMode>{"CodeMode", {"all_items", "each_item"},
    &code_mode_schema};

// The language a code step is written in.
enum class CodeLanguage { Js };

extern const SchemaDocs code_language_schema;
template <>
inline const WordEnum word_enum<CodeLanguage>{"CodeLanguage", {"js"}, &code_language_schema};

// Request data reaches the script as data, never spliced into its text: `source` is never resolved.
// `input` is a reference the code action resolves to a value itself, as the action's `input`.
#define CODE_CONFIG_FIELDS(F)                                                                      \
  F(std::string, source, .resolution(Resolution::Excluded))                                        \
  F(std::optional<CodeMode>, mode,                                                                 \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, input,                                                             \
    .omit_when_absent().resolution(Resolution::Excluded))                                          \
  F(std::optional<std::uint64_t>, timeout_ms,                                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<std::uint64_t>, memory_bytes, .omit_when_absent())                               \
  F(std::optional<CodeLanguage>, language, .omit_when_absent())                                    \
  F(std::optional<PackageVersions>, dependencies,                                                  \
    .omit_when_absent().resolution(Resolution::Excluded))
struct CodeConfig {
  CORVANE_RECORD_FIELDS(CODE_CONFIG_FIELDS)
  bool operator==(const CodeConfig&) const = default;
};

}  // namespace corvane::config
