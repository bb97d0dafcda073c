#include "databases/mysql/mysql_url.hpp"

#include <array>
#include <charconv>

#include <boost/url/parse.hpp>

#include "core/unicode_text.hpp"

namespace corvane::databases {

namespace {

std::expected<bool, std::string> read_bool(std::string_view key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected("invalid value `" + std::string(value) + "` for URL parameter `" +
                         std::string(key) + "` (expected true or false)");
}

// Options of the connector's own pool, replaced by the entry's limits.
bool is_pool_option(std::string_view key) {
  static constexpr std::array<std::string_view, 7> keys = {
      "pool_min",           "pool_max",     "inactive_connection_ttl",
      "ttl_check_interval", "abs_conn_ttl", "abs_conn_ttl_jitter",
      "reset_connection"};
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

std::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("the URL cannot be parsed: " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "mysql") {
    return std::unexpected("URL scheme must be `mysql`, not `" + std::string(u.scheme()) + "`");
  }
  MysqlOptions options;
  if (u.has_userinfo()) {
    options.user = u.user();
    options.password = u.password();
    if (!text::is_valid_utf8(options.user) || !text::is_valid_utf8(options.password)) {
      return std::unexpected(std::string("the user or password is not valid UTF-8"));
    }
  }
  if (!u.encoded_host().empty()) options.host = u.host();
  if (u.has_port()) {
    const std::string_view port = u.port();
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size()) {
      return std::unexpected("invalid port `" + std::string(port) + "`");
    }
    options.port = value;
  }
  std::string path = u.path();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) options.database = std::move(path);
  for (const auto& param : u.params()) {
    const std::string_view key = param.key;
    const std::string value = param.has_value ? std::string(param.value) : std::string();
    if (key == "require_ssl" || key == "verify_ca" || key == "verify_identity") {
      auto flag = read_bool(key, value);
      if (!flag) return std::unexpected(flag.error());
      (key == "require_ssl" ? options.require_ssl
       : key == "verify_ca" ? options.verify_ca
                            : options.verify_identity) = *flag;
    } else if (key == "socket") {
      options.socket = value;
    } else if (!is_pool_option(key)) {
      return std::unexpected("unknown URL parameter `" + std::string(key) + "`");
    }
  }
  return options;
}

}  // namespace corvane::databases
