#pragma once
// The "mysql://" URL of a MySQL entry read into the connector's options:
//   mysql://user:password@host:port/database?require_ssl=true&verify_ca=false
// User, password and database are percent-decoded; host 127.0.0.1 and port 3306 when left out.
// TLS: require_ssl (default false) demands it; the server certificate is then checked against
// the system's CA bundle (verify_ca, default true) and for the host name (verify_identity,
// default true); each check is turned off only by its own option. The pool options a URL may
// carry are accepted and ignored: the entry's own limits replace them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::databases {

struct MysqlOptions {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
  std::optional<std::string> database;
  std::optional<std::string> socket;  // a Unix socket path instead of TCP
  bool require_ssl = false;
  bool verify_ca = true;
  bool verify_identity = true;
  // Not of the URL: how long a connect (TLS included) may wait for the server.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// The options, or the reason the URL is refused (without the caller's prefix).
std::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url);

}  // namespace corvane::databases
