#include "core/jwt_parts.hpp"

#include "core/base64.hpp"
#include "core/json_read.hpp"

namespace corvane::jwt {

std::optional<TokenParts> split_token(std::string_view token) {
  const auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const auto message = token.substr(0, last);
  const auto first = message.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  return TokenParts{message.substr(0, first), message.substr(first + 1), token.substr(last + 1),
                    message};
}

std::expected<std::string, std::string> decode_part(std::string_view part) {
  auto bytes = base64::decode(part, base64::url_safe_no_pad);
  if (!bytes) return std::unexpected("Base64 error: " + bytes.error());
  return std::move(*bytes);
}

std::expected<boost::json::value, std::string> decode_json_part(std::string_view part) {
  auto bytes = decode_part(part);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = json::read_json(*bytes);
  if (!value) return std::unexpected("JSON error: " + value.error().text());
  return std::move(*value);
}

}  // namespace corvane::jwt
