#pragma once
// One assertion: where the value under test comes from, how a failure is reported and which
// checks apply, each check a key whose value is its operand or switch. No key is required and the
// reader puts no rule on which keys go together.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

#define TEST_FIELDS(F)                                                                            \
  F(std::optional<std::string>, name, .omit_when_absent()                                         \
    .doc("Name of the test in logs and error output"))                                            \
  F(std::optional<std::string>, description, .omit_when_absent().doc("What the test validates"))  \
  F(std::optional<std::string>, value, .omit_when_absent()                                        \
    .doc("Path of the target inside the input data"))                                             \
  F(std::optional<std::string>, action, .omit_when_absent()                                       \
    .doc("Earlier action whose output holds the target"))                                         \
  F(std::optional<std::string>, action_value, .omit_when_absent()                                 \
    .doc("Template marker naming an earlier action's output"))                                    \
  F(std::optional<std::string>, custom_value, .omit_when_absent()                                 \
    .doc("Literal text used as the target"))                                                      \
  F(std::optional<std::string>, jq, .omit_when_absent()                                           \
    .doc("jq-like filter that extracts the target"))                                              \
  F(std::optional<std::string>, pointer, .omit_when_absent().doc("JSON pointer to the target"))   \
  F(std::optional<std::uint16_t>, http_code_on_error, .omit_when_absent()                         \
    .doc("HTTP status returned when this test fails"))                                            \
  F(std::optional<std::string>, success_message, .omit_when_absent()                              \
    .doc("Message returned when the test succeeds"))                                              \
  F(std::optional<std::string>, error_message, .omit_when_absent()                                \
    .doc("Message returned when the test fails"))                                                 \
  F(std::optional<bool>, hide_errors, .omit_when_absent()                                         \
    .doc("Leave the error details out of the response"))                                          \
  F(std::optional<boost::json::value>, http_response, .omit_when_absent()                         \
    .doc("Static response value returned when the test is evaluated"))                            \
  F(std::optional<bool>, case_insensitive, .omit_when_absent()                                    \
    .doc("Compare without regard to letter case"))                                                \
  F(std::optional<boost::json::value>, is_equal_to, .omit_when_absent()                           \
    .doc("Target equals the operand"))                                                            \
  F(std::optional<boost::json::value>, is_not_equal_to, .omit_when_absent()                       \
    .doc("Target differs from the operand"))                                                      \
  F(std::optional<boost::json::value>, is_less_than, .omit_when_absent()                          \
    .doc("Target below the threshold"))                                                           \
  F(std::optional<boost::json::value>, is_less_than_or_equal_to, .omit_when_absent()              \
    .doc("Target at or below the threshold"))                                                     \
  F(std::optional<boost::json::value>, is_greater_than, .omit_when_absent()                       \
    .doc("Target above the threshold"))                                                           \
  F(std::optional<boost::json::value>, is_greater_than_or_equal_to, .omit_when_absent()           \
    .doc("Target at or above the threshold"))                                                     \
  F(std::optional<boost::json::value>, starts_with, .omit_when_absent()                           \
    .doc("Target starts with the operand"))                                                       \
  F(std::optional<boost::json::value>, not_starts_with, .omit_when_absent()                       \
    .doc("Target does not start with the operand"))                                               \
  F(std::optional<boost::json::value>, ends_with, .omit_when_absent()                             \
    .doc("Target ends with the operand"))                                                         \
  F(std::optional<boost::json::value>, not_ends_with, .omit_when_absent()                         \
    .doc("Target does not end with it"))                                                          \
  F(std::optional<bool>, contains_text, .omit_when_absent()                                       \
    .doc("Target holds an alphabetic character"))                                                 \
  F(std::optional<bool>, contains_number, .omit_when_absent().doc("Target holds a digit"))        \
  F(std::optional<bool>, contains_upper, .omit_when_absent()                                      \
    .doc("Target holds an upper-case letter"))                                                    \
  F(std::optional<bool>, contains_lower, .omit_when_absent()                                      \
    .doc("Target holds a lower-case letter"))                                                     \
  F(std::optional<bool>, contains_special, .omit_when_absent()                                    \
    .doc("Target holds a special character"))                                                     \
  F(std::optional<ContainOptions>, contains, .omit_when_absent()                                  \
    .alias("contains_value").doc("Target contains the operand"))                                  \
  F(std::optional<std::string>, like, .omit_when_absent()                                         \
    .doc("SQL LIKE pattern, letter case significant"))                                            \
  F(std::optional<std::string>, ilike, .omit_when_absent()                                        \
    .doc("SQL LIKE pattern, letter case ignored"))                                                \
  F(std::optional<ContainOptions>, not_contains, .doc("Target does not contain the operand"))     \
  F(std::optional<std::string>, regex, .omit_when_absent()                                        \
    .doc("Regular expression the target matches"))                                                \
  F(std::optional<bool>, is_not_null, .omit_when_absent().doc("Target is not null"))              \
  F(std::optional<bool>, is_not_empty, .omit_when_absent().doc("Target is not empty"))            \
  F(std::optional<bool>, is_null, .omit_when_absent().doc("Target is null (false: is not null)")) \
  F(std::optional<bool>, is_uuid, .omit_when_absent().doc("Target is a UUID"))                    \
  F(std::optional<bool>, is_array, .omit_when_absent().doc("Target is an array"))                 \
  F(std::optional<bool>, is_empty, .omit_when_absent().doc("Target is empty or null"))            \
  F(std::optional<bool>, is_string, .omit_when_absent().doc("Target is a string"))                \
  F(std::optional<bool>, is_number, .omit_when_absent().doc("Target is a number"))                \
  F(std::optional<bool>, is_boolean, .omit_when_absent().doc("Target is a boolean"))              \
  F(std::optional<bool>, is_object, .omit_when_absent().doc("Target is an object"))               \
  F(std::optional<std::vector<boost::json::value>>, is_in, .omit_when_absent()                    \
    .doc("Target is a member of the list"))                                                       \
  F(std::optional<std::vector<boost::json::value>>, not_in, .omit_when_absent()                   \
    .doc("Target is not a member of the list"))                                                   \
  F(std::optional<BetweenRange>, is_between, .omit_when_absent()                                  \
    .doc("Target lies in the inclusive range"))                                                   \
  F(std::optional<std::string>, data_type, .omit_when_absent()                                    \
    .doc("How ordering reads the target: Number, String, Array or Object"))                       \
  F(std::optional<std::string>, is_before, .omit_when_absent()                                    \
    .doc("Target moment before the operand"))                                                     \
  F(std::optional<std::string>, is_after, .omit_when_absent()                                     \
    .doc("Target moment after the operand"))                                                      \
  F(std::optional<std::string>, is_on_or_before, .omit_when_absent()                              \
    .doc("Target moment before or at the operand"))                                               \
  F(std::optional<std::string>, is_on_or_after, .omit_when_absent()                               \
    .doc("Target moment after or at the operand"))                                                \
  F(std::optional<std::string>, is_same_time_as, .omit_when_absent()                              \
    .doc("Target is the same instant"))                                                           \
  F(std::optional<std::string>, is_not_same_time_as, .omit_when_absent()                          \
    .doc("Target is a different instant"))                                                        \
  F(std::optional<bool>, is_date, .omit_when_absent().doc("Target parses as a date"))             \
  F(std::optional<std::string>, not_regex, .omit_when_absent()                                    \
    .doc("Regular expression the target does not match"))                                         \
  F(std::optional<std::string>, not_like, .omit_when_absent()                                     \
    .doc("LIKE pattern the target does not match"))                                               \
  F(std::optional<std::string>, not_ilike, .omit_when_absent()                                    \
    .doc("LIKE pattern the target does not match, letter case ignored"))                          \
  F(std::optional<bool>, is_email, .omit_when_absent().doc("Target is an e-mail address"))        \
  F(std::optional<bool>, is_url, .omit_when_absent().doc("Target is an absolute URL"))            \
  F(std::optional<bool>, is_ip, .omit_when_absent().doc("Target is an IPv4 or IPv6 address"))     \
  F(std::optional<JwtConfig>, is_valid_jwt, .omit_when_absent()                                   \
    .doc("Target is a valid JSON Web Token"))                                                     \
  F(std::optional<IsValidHmacConfig>, is_valid_hmac, .omit_when_absent()                          \
    .doc("Target is a valid HMAC signature"))                                                     \
  F(std::optional<IsValidTotpConfig>, is_valid_totp, .omit_when_absent()                          \
    .doc("Target is a valid one-time code"))                                                      \
  F(std::optional<bool>, is_authorization, .omit_when_absent()                                    \
    .doc("Target is an HTTP Authorization value"))                                                \
  F(std::optional<std::string>, result_key, .omit_when_absent()                                   \
    .doc("Key under which extracted data is stored"))                                             \
  F(std::optional<std::string>, expression, .omit_when_absent()                                   \
    .doc("Expression evaluated as a boolean"))                                                    \
  F(std::optional<CompareValue>, compare_value, .omit_when_absent()                               \
    .doc("Structural comparison with a value"))                                                   \
  F(std::optional<std::string>, bcrypt_verify, .omit_when_absent()                                \
    .doc("bcrypt hash the target must match (older spelling)"))                                   \
  F(std::optional<std::string>, verify_bcrypt, .omit_when_absent()                                \
    .doc("bcrypt hash the target must match"))                                                    \
  F(std::optional<VerifySignature>, verify_signature, .omit_when_absent()                         \
    .doc("Ed25519 signature over the target"))                                                    \
  F(std::optional<VerifySchema>, verify_schema, .omit_when_absent()                               \
    .doc("Structural schema of the target"))                                                      \
  F(std::optional<std::string>, semver_matches, .omit_when_absent()                               \
    .doc("Semantic-version constraint"))                                                          \
  F(std::optional<std::string>, size_limit, .omit_when_absent()                                   \
    .doc("Largest serialized size, such as 1 MB"))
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

  bool operator==(const Test&) const = default;
};

// The patterns of a test compiled from its current texts (empty without an installed compiler).
void rebuild_patterns(Test& test);

// A test's marked texts; when a pattern text is among them, the test's patterns are rebuilt once
// its texts are resolved, so the check never runs a pattern of the text as written.
template <>
struct MarkWalker<Test> {
  static void collect(Test& v, std::vector<MarkedSlot>& out);
};

}  // namespace corvane::config
