/*
 * Turns a connection string, or the separate fields of a database entry, into a PgConfig holding
 * an ordered list of options. parse_pg_conn_string picks the URL or the key=value parser by
 * prefix, and check_option vets the names and the fixed-choice values both parsers read. Parsing
 * stops at the first error and returns its text, to which pg_config_from_database adds context.
 * Options are appended without looking for duplicates, so a repeated key stays in the list in the
 * order written.
 */
#include "postgres/pg_conn_string.hpp"

#include <algorithm>
#include <array>

#include "config/types/database.hpp"
#include "postgres/pg_error.hpp"

namespace corvane::postgres {
namespace {

// Names are matched exactly, case included; a key missing from this list makes the whole
// connection string fail. The array size has to follow the list.
constexpr std::array<std::string_view, 19> kKeys = {
    "user", "password", "dbname", "options", "application_name", "sslmode", "sslnegotiation",
    "host", "hostaddr", "port", "connect_timeout", "tcp_user_timeout", "keepalives",
    "keepalives_idle", "keepalives_interval", "keepalives_retries", "target_session_attrs",
    "channel_binding", "load_balance_hosts"};

// Only options with a fixed set of words have their value checked; others, such as
// `connect_timeout`, pass as written.
std::expected<void, std::string> check_option(std::string_view key, std::string_view value) {
  if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
    return std::unexpected("unknown connection option \"" + std::string(key) + "\"");
  }
  auto one_of = [&](std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
  };
  if (key == "sslmode" && !one_of({"disable", "prefer", "require"})) {
    return std::unexpected("invalid sslmode value: \"" + std::string(value) + "\"");
  }
  if (key == "sslnegotiation" && !one_of({"postgres", "direct"})) {
    return std::unexpected("invalid sslnegotiation value: \"" + std::string(value) + "\"");
  }
  if (key == "channel_binding" && !one_of({"disable", "prefer", "require"})) {
    return std::unexpected("invalid channel_binding value: \"" + std::string(value) + "\"");
  }
  if (key == "load_balance_hosts" && !one_of({"disable", "random"})) {
    return std::unexpected("invalid load_balance_hosts value: \"" + std::string(value) + "\"");
  }
  if (key == "target_session_attrs" &&
      !one_of({"any", "read-write", "read-only", "primary", "standby", "prefer-standby"})) {
    return std::unexpected("invalid target_session_attrs value: \"" + std::string(value) + "\"");
  }
  return {};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%41" as 4 * 16 + 1 = 65, the letter "A". A "+" stays a plus, unlike in form encoding,
// and a "%" without two hex digits after it fails the whole text.
std::expected<std::string, std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return std::unexpected("invalid percent-encoded token: \"" + std::string(s) + "\"");
    }
    const char c = static_cast<char>(hi * 16 + lo);
    // PostgreSQL's startup parameters are NUL-terminated, so a zero byte would cut the value
    // short.
    if (c == '\0') return std::unexpected("forbidden value %00 in percent-encoded value");
    out += c;
    i += 2;
  }
  return out;
}

// `text` is the whole URL, kept for the config and the error messages; `rest` is what follows the
// scheme.
std::expected<PgConfig, std::string> parse_url(std::string_view text, std::string_view rest) {
  PgConfig cfg;
  cfg.conn_string = std::string(text);
  auto add = [&](std::string key, std::string value) -> std::expected<void, std::string> {
    if (auto ok = check_option(key, value); !ok) return ok;
    cfg.options.emplace_back(std::move(key), std::move(value));
    return {};
  };
  std::string_view query;
  // The query is cut off before the path is sought, so the slash in "h?host=/tmp" is not taken for
  // the start of a database name.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  bool has_path = false;
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    path = rest.substr(s + 1);
    rest = rest.substr(0, s);
    has_path = true;
  }
  // The last "@" ends the user part, so "u:p@ss@db" gives the password "p@ss" and the host "db". A
  // "/" or "?" in a password must be percent-encoded, since the cuts above have already been made.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon splits, so the password may hold more of them. Without a colon, substr up to
    // npos takes everything as the user.
    auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return std::unexpected(user.error());
    // An empty user is left out, but an empty password after a colon is kept: "u:@h" adds
    // `password` with no text.
    if (!user->empty()) cfg.options.emplace_back("user", *user);
    if (colon != std::string_view::npos) {
      auto pass = percent_decode(userinfo.substr(colon + 1));
      if (!pass) return std::unexpected(pass.error());
      cfg.options.emplace_back("password", *pass);
    }
  }
  // Hosts: comma-separated host[:port], IPv6 literals in brackets.
  std::string hosts, ports;
  bool any_port = false;
  std::size_t start = 0;
  // `start` may equal the size, so a trailing comma still yields a last, empty entry: "a," gives
  // the hosts "a" and "".
  while (!rest.empty() && start <= rest.size()) {
    auto comma = rest.find(',', start);
    auto item = rest.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                   : comma - start);
    std::string_view host = item, port;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:5433" gives "::1"
    // and "5433". Unbracketed, "::1" would split at its first colon and fail on the port ":1".
    if (!item.empty() && item[0] == '[') {
      auto close = item.find(']');
      if (close == std::string_view::npos) {
        return std::unexpected("missing \"]\" in IPv6 host address in URI: \"" +
                               std::string(text) + "\"");
      }
      host = item.substr(1, close - 1);
      auto after = item.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return std::unexpected("unexpected character \"" + std::string(1, after[0]) +
                                 "\" after IPv6 host address in URI: \"" + std::string(text) +
                                 "\"");
        }
        port = after.substr(1);
      }
    } else if (auto c = item.find(':'); c != std::string_view::npos) {
      host = item.substr(0, c);
      port = item.substr(c + 1);
    }
    // Decoding comes after the splitting, so "%2Ftmp" can name a socket directory without its
    // slash being read as the start of the path.
    auto h = percent_decode(host);
    if (!h) return std::unexpected(h.error());
    if (!hosts.empty() || start > 0) hosts += ',';
    hosts += *h;
    // Ports get a comma for each further host even when none is given, so positions match:
    // "a:5432,b,c:5434" gives the ports "5432,,5434".
    if (start > 0) ports += ',';
    ports += port;
    if (!port.empty()) {
      any_port = true;
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected("invalid port number: \"" + std::string(port) + "\"");
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Hosts that are all empty leave only commas, and then no `host` option is added.
  if (!hosts.empty() && hosts.find_first_not_of(',') != std::string::npos) {
    cfg.options.emplace_back("host", hosts);
  }
  if (any_port) cfg.options.emplace_back("port", ports);
  if (has_path && !path.empty()) {
    auto db = percent_decode(path);
    if (!db) return std::unexpected(db.error());
    cfg.options.emplace_back("dbname", *db);
  }
  // Query parameters are appended after the options from the URL's front part, and they alone go
  // through check_option, since the other keys are fixed here.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Stray separators, as in "a=1&&b=2" or a trailing "&", are skipped.
    if (pair.empty()) continue;
    // The first "=" splits the pair before decoding, so a value may itself hold "=" and an encoded
    // "%3D" in a key does not split it.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("missing key/value separator \"=\" in URI query parameter: \"" +
                             std::string(pair) + "\"");
    }
    auto key = percent_decode(pair.substr(0, eq));
    auto value = percent_decode(pair.substr(eq + 1));
    if (!key) return std::unexpected(key.error());
    if (!value) return std::unexpected(value.error());
    if (auto ok = add(*key, *value); !ok) return std::unexpected(ok.error());
  }
  return cfg;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads `key = value` pairs, one for each turn of the loop, with whitespace allowed around the
// "=". Text that is empty or blank gives a config without options and no error.
std::expected<PgConfig, std::string> parse_pairs(std::string_view text) {
  PgConfig cfg;
  cfg.conn_string = std::string(text);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (true) {
    while (i < n && is_space(text[i])) ++i;
    if (i == n) break;
    std::size_t k = i;
    while (i < n && text[i] != '=' && !is_space(text[i])) ++i;
    std::string key(text.substr(k, i - k));
    while (i < n && is_space(text[i])) ++i;
    if (i == n || text[i] != '=') {
      return std::unexpected("missing \"=\" after \"" + key + "\" in connection info string");
    }
    ++i;
    while (i < n && is_space(text[i])) ++i;
    std::string value;
    // An empty value has to be written as ''. In "user= dbname=x" the space after "=" is skipped
    // and "dbname=x" becomes the user.
    if (i < n && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        // A backslash takes the next character literally, so 'it\'s' reads as it's and does not
        // end at the inner quote.
        if (text[i] == '\\' && i + 1 < n) {
          value += text[i + 1];
          i += 2;
        } else if (text[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += text[i++];
        }
      }
      if (!closed) return std::unexpected("unterminated quoted string in connection info string");
    } else {
      while (i < n && !is_space(text[i])) {
        if (text[i] == '\\' && i + 1 < n) {
          value += text[i + 1];
          i += 2;
        } else {
          value += text[i++];
        }
      }
    }
    // The check has to run before the key and value are moved into the list.
    if (auto ok = check_option(key, value); !ok) return std::unexpected(ok.error());
    cfg.options.emplace_back(std::move(key), std::move(value));
  }
  return cfg;
}

}  // namespace

std::expected<PgConfig, std::string> parse_pg_conn_string(std::string_view text) {
  // The prefixes are case-sensitive; text with another scheme is read as key=value pairs.
  for (std::string_view prefix : {"postgresql://", "postgres://"}) {
    if (text.starts_with(prefix)) return parse_url(text, text.substr(prefix.size()));
  }
  return parse_pairs(text);
}

std::expected<PgConfig, std::string> pg_config_from_database(const config::Database& db) {
  // A non-empty connection string wins over the separate fields, which are then ignored, not
  // merged; an empty one counts as absent.
  if (db.conn_string && !db.conn_string->empty()) {
    auto parsed = parse_pg_conn_string(*db.conn_string);
    if (!parsed) return std::unexpected("invalid postgres conn string: " + parsed.error());
    return parsed;
  }
  if (!db.host) return std::unexpected("missing db host");
  PgConfig cfg;
  cfg.options.emplace_back("host", *db.host);
  // 5432 is PostgreSQL's standard port. These options skip check_option because their keys are
  // fixed, and `conn_string` is not set in this case.
  cfg.options.emplace_back("port", std::to_string(db.port.value_or(5432)));
  if (db.user) cfg.options.emplace_back("user", *db.user);
  if (db.pass) cfg.options.emplace_back("password", *db.pass);
  if (db.dbname) cfg.options.emplace_back("dbname", *db.dbname);
  return cfg;
}

std::string pg_connect_hint(const config::Database& db, std::string_view error) {
  const std::string_view conn = db.conn_string ? std::string_view(*db.conn_string) : "";
  switch (classify_connect_text(error)) {
    case ConnectFailure::ChannelBinding:
      // The advice only fits a string that demands binding itself; without that text there is
      // nothing to drop, so no hint is given.
      if (conn.find("channel_binding=require") == std::string_view::npos) return {};
      return "the server did not offer SCRAM channel binding, but the connection string demands "
             "it \u2014 drop `channel_binding=require` (or set it to `prefer`)";
    case ConnectFailure::TimedOut:
      return "no TCP connection to the host \u2014 check the host/port are reachable from this "
             "instance (a database on localhost is not reachable from managed Corvane), and that "
             "the provider allows this IP";
    case ConnectFailure::BadPassword:
      return "the user or password in the connection string was rejected by the server";
    case ConnectFailure::NoDatabase:
      return "the database named in the connection string does not exist on that server";
    case ConnectFailure::Other:
      break;
  }
  // Empty text means there is no hint to add to the error.
  return {};
}

}  // namespace corvane::postgres
