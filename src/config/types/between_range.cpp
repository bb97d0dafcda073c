/*
 * Registers the BetweenRange record with its texts.
 */
#include "config/types/between_range.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kBetweenRangeDoc = "An inclusive range for `is_between`.";

// Both bounds count as inside: with min 1 and max 5, the values 1 and 5 pass just as 3 does.
constexpr std::pair<std::string_view, std::string_view> kBetweenRangeFieldDocs[] = {
    {"min", "Lowest accepted value, inclusive."},
    {"max", "Highest accepted value, inclusive."},
};

}  // namespace

CORVANE_RECORD_INFO(BetweenRange,
                    BETWEEN_RANGE_FIELDS, .doc(kBetweenRangeDoc).docs(kBetweenRangeFieldDocs))

}  // namespace corvane::config
