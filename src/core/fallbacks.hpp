#pragma once
// Values used when a request or a stored record leaves a member out. Each operation returns its
// input unchanged when it is present.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane {

// The `enc_key` / `enc_tag` text of an encrypted hosted-variable record, or the error text
// "missing or invalid enc_key field" / "missing or invalid enc_tag field" when absent.
std::expected<std::string, std::string> require_enc_key(std::optional<std::string_view> enc_key);
std::expected<std::string, std::string> require_enc_tag(std::optional<std::string_view> enc_tag);

// The same read from the record's JSON object: a member that is missing or not a string counts
// as absent.
std::expected<std::string, std::string> require_enc_key(const boost::json::object& record);
std::expected<std::string, std::string> require_enc_tag(const boost::json::object& record);

// The environment name, "production" when none is given.
std::string default_environment(std::optional<std::string> environment);

// {"type": "none"} when absent (a saved test request without authentication settings).
boost::json::object default_type_none_object(std::optional<boost::json::object> auth);

// {"tests": []} when absent (a saved test request without assertions).
boost::json::object default_empty_tests_object(std::optional<boost::json::object> tests);

// {"error": "forbidden"} when absent (a network-policy refusal whose deny response has no body).
boost::json::object default_forbidden_error_object(std::optional<boost::json::object> body);

}  // namespace corvane
