/*
 * Supplies a fixed value, or an error text, where an optional member is absent. The overloads
 * taking a record look the member up with string_member and pass the result to the overloads
 * taking an optional text, so both routes end in require_text with the same wording. The default
 * functions test presence only and move a present value out unexamined.
 */
#include "core/fallbacks.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane {
namespace {

std::expected<std::string, std::string> require_text(std::optional<std::string_view> text,
                                                     std::string_view missing) {
  // Only absence is an error: a present but empty text passes and comes back as an empty string.
  if (!text) return std::unexpected(std::string(missing));
  return std::string(*text);
}

std::optional<std::string_view> string_member(const boost::json::object& record,
                                              std::string_view key) {
  const auto* member = record.if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto& s = member->get_string();
  // The view points into the record's own storage, so it is good only while the record lives
  // unchanged; require_text copies it.
  return std::string_view(s.data(), s.size());
}

}  // namespace

std::expected<std::string, std::string> require_enc_key(std::optional<std::string_view> enc_key) {
  return require_text(enc_key, "missing or invalid enc_key field");
}

std::expected<std::string, std::string> require_enc_tag(std::optional<std::string_view> enc_tag) {
  return require_text(enc_tag, "missing or invalid enc_tag field");
}

std::expected<std::string, std::string> require_enc_key(const boost::json::object& record) {
  return require_enc_key(string_member(record, "enc_key"));
}

std::expected<std::string, std::string> require_enc_tag(const boost::json::object& record) {
  return require_enc_tag(string_member(record, "enc_tag"));
}

std::string default_environment(std::optional<std::string> environment) {
  if (environment) return std::move(*environment);
  return "production";
}

boost::json::object default_type_none_object(std::optional<boost::json::object> auth) {
  // A present but empty object is returned empty; the default is not merged into it.
  if (auth) return std::move(*auth);
  return boost::json::object{{"type", "none"}};
}

boost::json::object default_empty_tests_object(std::optional<boost::json::object> tests) {
  if (tests) return std::move(*tests);
  return boost::json::object{{"tests", boost::json::array{}}};
}

boost::json::object default_forbidden_error_object(std::optional<boost::json::object> body) {
  if (body) return std::move(*body);
  return boost::json::object{{"error", "forbidden"}};
}

}  // namespace corvane
