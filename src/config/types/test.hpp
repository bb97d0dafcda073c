#pragma once
// One assertion: where the value under test comes from, how a failure is reported and which
// checks apply, each check a key whose value is its operand or switch. No key is required and the
// reader puts no rule on which keys go together.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "config/types/between_range.hpp"
#include "config/types/compare_value.hpp"
#include "config/types/contain_options.hpp"
#include "config/types/is_valid_hmac_config.hpp"
#include "config/types/is_valid_totp_config.hpp"
#include "config/types/jwt_config.hpp"
#include "config/types/verify_schema.hpp"
#include "config/types/verify_signature.hpp"

namespace re2 {
class RE2;
}

namespace corvane::config {

// A compiled pattern, shared by every copy of the test that holds it; empty until the plan
// compiler fills it, and then compiled from the text when the check runs.
using CompiledRegex = std::shared_ptr<const re2::RE2>;

// The six pattern checks of a test, in declaration order.
enum class PatternCheck { Regex, Like, ILike, NotRegex, NotLike, NotILike };

// How the plan compiler turns a pattern text into its compiled form. Installed once at start-up;
// value resolution uses the same function to rebuild a pattern whose text it has resolved.
using PatternCompiler = CompiledRegex (*)(PatternCheck check, const std::string& text);
void set_pattern_compiler(PatternCompiler compiler);
PatternCompiler pattern_compiler();

// `action_value` is never resolved with the action's other settings: the assertion reads its one
// marker itself (a plain marker is looked up in the results, one with filters goes through the
// template engine), so text around the marker is dropped and two markers are refused.
// `expression` keeps its markers: each is resolved on its own (`expression_values`) and bound as a
// literal, so that no value read becomes a part of the expression.
#define TEST_FIELDS(F)                                                                             \
  F(std::optional<std::string>, name, .omit_when_absent())                                         \
  F(std::optional<std::string>, description, .omit_when_absent())                                  \
  F(std::optional<std::string>, value, .omit_when_absent())                                        \
  F(std::optional<std::string>, action, .omit_when_absent())                                       \
  F(std::optional<std::string>, action_value, .omit_when_absent().resolution(Resolution::Never))    \
  F(std::optional<std::string>, custom_value, .omit_when_absent())                                 \
  F(std::optional<std::string>, jq, .omit_when_absent())                                           \
  F(std::optional<std::string>, pointer, .omit_when_absent())                                      \
  F(std::optional<std::uint16_t>, http_code_on_error, .omit_when_absent())                         \
  F(std::optional<std::string>, success_message, .omit_when_absent())                              \
  F(std::optional<std::string>, error_message, .omit_when_absent())                                \
  F(std::optional<bool>, hide_errors, .omit_when_absent())                                         \
  F(std::optional<boost::json::value>, http_response, .omit_when_absent())                         \
  F(std::optional<bool>, case_insensitive, .omit_when_absent())                                    \
  F(std::optional<boost::json::value>, is_equal_to, .omit_when_absent())                           \
  F(std::optional<boost::json::value>, is_not_equal_to, .omit_when_absent())                       \
  F(std::optional<boost::json::value>, is_less_than, .omit_when_absent())                          \
  F(std::optional<boost::json::value>, is_less_than_or_equal_to, .omit_when_absent())              \
  F(std::optional<boost::json::value>, is_greater_than, .omit_when_absent())                       \
  F(std::optional<boost::json::value>, is_greater_than_or_equal_to, .omit_when_absent())           \
  F(std::optional<boost::json::value>, starts_with, .omit_when_absent())                           \
  F(std::optional<boost::json::value>, not_starts_with, .omit_when_absent())                       \
  F(std::optional<boost::json::value>, ends_with, .omit_when_absent())                             \
  F(std::optional<boost::json::value>, not_ends_with, .omit_when_absent())                         \
  F(std::optional<bool>, contains_text, .omit_when_absent())                                       \
  F(std::optional<bool>, contains_number, .omit_when_absent())                                     \
  F(std::optional<bool>, contains_upper, .omit_when_absent())                                      \
  F(std::optional<bool>, contains_lower, .omit_when_absent())                                      \
  F(std::optional<bool>, contains_special, .omit_when_absent())                                    \
  F(HeapOptional<ContainOptions>, contains, .omit_when_absent()                                    \
    .alias("contains_value"))                                                                      \
  F(std::optional<std::string>, like, .omit_when_absent())                                         \
  F(std::optional<std::string>, ilike, .omit_when_absent())                                        \
  F(HeapOptional<ContainOptions>, not_contains, )                                                  \
  F(std::optional<std::string>, regex, .omit_when_absent())                                        \
  F(std::optional<bool>, is_not_null, .omit_when_absent())                                         \
  F(std::optional<bool>, is_not_empty, .omit_when_absent())                                        \
  F(std::optional<bool>, is_null, .omit_when_absent())                                             \
  F(std::optional<bool>, is_uuid, .omit_when_absent())                                             \
  F(std::optional<bool>, is_array, .omit_when_absent())                                            \
  F(std::optional<bool>, is_empty, .omit_when_absent())                                            \
  F(std::optional<bool>, is_string, .omit_when_absent())                                           \
  F(std::optional<bool>, is_number, .omit_when_absent())                                           \
  F(std::optional<bool>, is_boolean, .omit_when_absent())                                          \
  F(std::optional<bool>, is_object, .omit_when_absent())                                           \
  F(std::optional<std::vector<boost::json::value>>, is_in, .omit_when_absent())                    \
  F(std::optional<std::vector<boost::json::value>>, not_in, .omit_when_absent())                   \
  F(std::optional<BetweenRange>, is_between, .omit_when_absent())                                  \
  F(std::optional<std::string>, data_type, .omit_when_absent().example(R"("Number")")              \
    .example(R"("String")").example(R"("Array")").example(R"("Object")"))                          \
  F(std::optional<std::string>, is_before, .omit_when_absent())                                    \
  F(std::optional<std::string>, is_after, .omit_when_absent())                                     \
  F(std::optional<std::string>, is_on_or_before, .omit_when_absent())                              \
  F(std::optional<std::string>, is_on_or_after, .omit_when_absent())                               \
  F(std::optional<std::string>, is_same_time_as, .omit_when_absent())                              \
  F(std::optional<std::string>, is_not_same_time_as, .omit_when_absent())                          \
  F(std::optional<bool>, is_date, .omit_when_absent())                                             \
  F(std::optional<std::string>, not_regex, .omit_when_absent())                                    \
  F(std::optional<std::string>, not_like, .omit_when_absent())                                     \
  F(std::optional<std::string>, not_ilike, .omit_when_absent())                                    \
  F(std::optional<bool>, is_email, .omit_when_absent())                                            \
  F(std::optional<bool>, is_url, .omit_when_absent())                                              \
  F(std::optional<bool>, is_ip, .omit_when_absent())                                               \
  F(HeapOptional<JwtConfig>, is_valid_jwt, .omit_when_absent())                                    \
  F(HeapOptional<IsValidHmacConfig>, is_valid_hmac, .omit_when_absent())                           \
  F(HeapOptional<IsValidTotpConfig>, is_valid_totp, .omit_when_absent())                           \
  F(std::optional<bool>, is_authorization, .omit_when_absent())                                    \
  F(std::optional<std::string>, result_key, .omit_when_absent())                                   \
  F(std::optional<std::string>, expression, .omit_when_absent().resolution(Resolution::Never))      \
  F(HeapOptional<CompareValue>, compare_value, .omit_when_absent())                                \
  F(std::optional<std::string>, bcrypt_verify, .omit_when_absent())                                \
  F(std::optional<std::string>, verify_bcrypt, .omit_when_absent())                                \
  F(HeapOptional<VerifySignature>, verify_signature, .omit_when_absent())                          \
  F(HeapOptional<VerifySchema>, verify_schema, .omit_when_absent())                                \
  F(std::optional<std::string>, semver_matches, .omit_when_absent())                               \
  F(std::optional<std::string>, size_limit, .omit_when_absent())
struct Test {
  CORVANE_RECORD_FIELDS(TEST_FIELDS)

  // Patterns compiled from `regex`, `like`, `ilike`, `not_like`, `not_ilike` and `not_regex`.
  // They never appear in configuration input or output.
  CompiledRegex compiled_regex;
  CompiledRegex compiled_like;
  CompiledRegex compiled_ilike;
  CompiledRegex compiled_not_like;
  CompiledRegex compiled_not_ilike;
  CompiledRegex compiled_not_regex;

  // Filled when a run resolves the test's markers: what each marker of `expression` read, in
  // order; and the confidential values its other settings read (the texts it writes for its own
  // messages aside), each beside its marker, which the test's failure texts show in their place.
  std::optional<std::vector<MarkerValue>> expression_values;
  std::vector<HiddenValue> hidden;

  bool operator==(const Test&) const = default;
};

// Whether a setting of a test words the test's own messages (its name, description,
// success_message, error_message, http_response): what its markers read is shown as it is, where
// the other settings' confidential values are shown by their markers.
bool is_message_setting(std::string_view key);

// The patterns of a test compiled from its current texts (empty without an installed compiler).
void rebuild_patterns(Test& test);

// A test's marked texts, the confidential values they read noted into `hidden` (those of the texts
// it writes for its own messages aside), and the markers of `expression` into
// `expression_values`; when a pattern text is among them, the test's patterns are rebuilt once its
// texts are resolved, so the check never runs a pattern of the text as written.
template <>
struct MarkWalker<Test> {
  static void collect(Test& v, std::vector<MarkedSlot>& out);
};

}  // namespace corvane::config
