/*
 * Declares the three rule records and the deny-scope enum that a network policy is built from.
 * Each record is generated from a field list macro, which the source file uses again for the
 * record's info. The settings are all optional, so a rule keeps what was left out apart from what
 * was given.
 */
#pragma once
// The address, country and autonomous-system rules of a network policy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

// Which addresses of a request the deny list of an address rule is tested against.
enum class DenyCheckMode { Source, All };

// Being declared extern here gives the const object external linkage, so the one definition in the
// source file serves every includer.
extern const SchemaDocs deny_check_mode_schema;
// The words stand in the order of the enumerators: `source` for Source (0), `all` for All (1).
template <>
inline const WordEnum word_enum<DenyCheckMode>{"DenyCheckMode", {"source", "all"},
    &deny_check_mode_schema};

// Each entry gives type, member name and options. A type with a comma outside parentheses, such as
// a two-parameter template, would be split into two macro arguments.
#define IP_RULE_FIELDS(F)                                                                          \
  F(std::optional<std::vector<std::string>>, allow, .omit_when_absent())                           \
  F(std::optional<std::vector<std::string>>, deny, .omit_when_absent())                            \
  F(std::optional<DenyCheckMode>, deny_check, .omit_when_absent())
struct IpRule {
  // The defaulted comparison goes field by field: an absent list differs from an empty one, and
  // the same entries in another order compare unequal.
  CORVANE_RECORD_FIELDS(IP_RULE_FIELDS)
  bool operator==(const IpRule&) const = default;
};

#define GEO_RULE_FIELDS(F)                                                                         \
  F(std::optional<std::vector<std::string>>, allow, .omit_when_absent())                           \
  F(std::optional<std::vector<std::string>>, deny, .omit_when_absent())                            \
  F(std::optional<bool>, require_resolution, .omit_when_absent())
struct GeoRule {
  CORVANE_RECORD_FIELDS(GEO_RULE_FIELDS)
  bool operator==(const GeoRule&) const = default;
};

// AS numbers are 32 bits wide, so a 16-bit element type would lose those above 65535.
#define ASN_RULE_FIELDS(F)                                                                         \
  F(std::optional<std::vector<std::uint32_t>>, allow, .omit_when_absent())                         \
  F(std::optional<std::vector<std::uint32_t>>, deny, .omit_when_absent())                          \
  F(std::optional<bool>, require_resolution, .omit_when_absent())
struct AsnRule {
  CORVANE_RECORD_FIELDS(ASN_RULE_FIELDS)
  bool operator==(const AsnRule&) const = default;
};

}  // namespace corvane::config
