#include "databases/conn_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <boost/url/pct_string_view.hpp>

#include "config/types/database.hpp"
#include "core/unicode_text.hpp"
#include "templates/markers.hpp"

namespace corvane::databases {

namespace {

bool encoded_in_url_part(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  constexpr std::string_view specials = " \"#/:<>?@[\\]^`{|}";
  return specials.find(static_cast<char>(c)) != std::string_view::npos;
}

// "?params" when set (a lone "?" for empty params), else nothing.
std::string params_part(const config::Database& db) {
  return db.params ? "?" + *db.params : std::string();
}

std::string port_part(const config::Database& db) {
  return db.port ? ":" + std::to_string(*db.port) : std::string();
}

bool has_login(const config::Database& db) { return db.user && db.pass && db.host; }

std::optional<std::string> postgres_text(const config::Database& db) {
  if (!has_login(db)) return std::nullopt;
  std::string out = "postgresql://" + encode_url_part(*db.user) + ":" + encode_url_part(*db.pass) +
                    "@" + encode_url_part(*db.host) + port_part(db);
  if (db.dbname && !db.dbname->empty()) out += "/" + encode_url_part(*db.dbname);
  return out + params_part(db);
}

std::optional<std::string> mssql_text(const config::Database& db) {
  if (!has_login(db)) return std::nullopt;
  std::string out = "jdbc:sqlserver://" + encode_url_part(*db.user) + ":" +
                    encode_url_part(*db.pass) + "@" + encode_url_part(*db.host) + port_part(db) +
                    ";database=" + (db.dbname ? encode_url_part(*db.dbname) : std::string());
  if (db.params) {
    std::string params = *db.params;
    for (char& c : params) {
      if (c == '&') c = ';';
    }
    out += ";" + params;
  }
  return out;
}

bool starts_key(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return c == ';' || c == '&' || c == '?' || c == ',' || text::is_ascii_whitespace(c);
}

// The end of a key=value value that begins at `at`: a quoted or braced value ends after its
// closing mark (doubled marks stay inside), any other at the next separator.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  const char open = text[at];
  if (open == '\'' || open == '"' || open == '{') {
    const char close = open == '{' ? '}' : open;
    std::size_t i = at + 1;
    while (i < text.size()) {
      if (text[i] == '\\' && open != '{' && i + 1 < text.size()) {
        i += 2;
        continue;
      }
      if (text[i] == close) {
        if (i + 1 < text.size() && text[i + 1] == close) {
          i += 2;
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  std::size_t i = at;
  while (i < text.size() && text[i] != ';' && text[i] != '&' && !text::is_ascii_whitespace(text[i]))
    ++i;
  return i;
}

constexpr std::array<std::string_view, 5> password_keys = {"password", "pwd", "pass", "passwd",
                                                           "sslpassword"};

// Calls `value(start, end)` for the value of every password key in key=value forms.
template <class Value>
void for_each_password_value(std::string_view text, Value value) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_key(text, i)) continue;
    std::size_t key_end = i;
    while (key_end < text.size() &&
           (std::isalpha(static_cast<unsigned char>(text[key_end])) || text[key_end] == '_'))
      ++key_end;
    if (key_end == i) continue;
    const std::string_view key = text.substr(i, key_end - i);
    bool is_password = false;
    for (auto k : password_keys) is_password = is_password || text::equals_ascii_nocase(key, k);
    if (!is_password) continue;
    std::size_t eq = key_end;
    while (eq < text.size() && text[eq] == ' ') ++eq;
    if (eq >= text.size() || text[eq] != '=') continue;
    std::size_t start = eq + 1;
    while (start < text.size() && text[start] == ' ') ++start;
    const std::size_t end = value_end(text, start);
    value(start, end);
    i = end > i ? end - 1 : i;
  }
}

std::string mask_key_values(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for_each_password_value(text, [&](std::size_t start, std::size_t end) {
    out.append(text.substr(copied, start - copied));
    out += "****";
    copied = end;
  });
  out.append(text.substr(copied));
  return out;
}

// Where the password of URL user information (scheme://user:password@host) stands, if one does.
std::optional<std::pair<std::size_t, std::size_t>> url_password(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  std::size_t limit = text.find_first_of("?#", start);
  if (limit == std::string_view::npos) limit = text.size();
  const std::size_t at = text.rfind('@', limit);
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon >= at) return std::nullopt;
  return std::pair{colon + 1, at};
}

// Whether a character may stand inside a value next to a secret's text, making that text a part
// of a longer value (a host name, a word) rather than the value itself.
bool continues_value(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return true;
  return std::string_view("_-.%+~").find(c) != std::string_view::npos;
}

}  // namespace

std::string encode_url_part(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (encoded_in_url_part(c)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> mysql_url_from_database(const config::Database& db) {
  if (db.conn_string) return *db.conn_string;
  if (!has_login(db)) return std::nullopt;
  std::string out = "mysql://" + encode_url_part(*db.user) + ":" + encode_url_part(*db.pass) + "@" +
                    encode_url_part(*db.host) + port_part(db);
  if (db.dbname) out += "/" + encode_url_part(*db.dbname);
  return out + params_part(db);
}

std::optional<std::string> organization_conn_text(std::string_view driver,
                                                  const config::Database& db) {
  if (db.conn_string) return *db.conn_string;
  if (driver == "postgres") return postgres_text(db);
  if (driver == "mssql") return mssql_text(db);
  if (driver == "mysql") return mysql_url_from_database(db);
  return std::nullopt;
}

std::string mask_conn_string(std::string_view text) {
  std::string masked(text);
  if (auto password = url_password(masked)) {
    masked.replace(password->first, password->second - password->first, "****");
  }
  return mask_key_values(masked);
}

std::vector<std::string> entry_secrets(const config::Database& db) {
  std::vector<std::string> out;
  auto add = [&](std::string_view secret) {
    if (!secret.empty()) out.emplace_back(secret);
  };
  if (db.pass) {
    add(*db.pass);
    add(encode_url_part(*db.pass));
  }
  if (!db.conn_string) return out;
  const std::string_view text = *db.conn_string;
  if (auto password = url_password(text)) {
    const auto written = text.substr(password->first, password->second - password->first);
    add(written);
    if (auto encoded = boost::urls::make_pct_string_view(written)) add(encoded->decode());
  }
  for_each_password_value(text, [&](std::size_t start, std::size_t end) {
    const std::string_view value = text.substr(start, end - start);
    add(value);
    const bool marked = value.size() >= 2 && (value.front() == '\'' || value.front() == '"' ||
                                              value.front() == '{');
    if (marked) add(value.substr(1, value.size() - 2));
  });
  return out;
}

std::string mask_secrets(std::string_view text, std::vector<std::string> secrets) {
  // The longest first, so that a secret inside another (a password within its encoded form)
  // leaves nothing of the other.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool bounded_before = i == 0 || !continues_value(text[i - 1]);
    const std::string* found = nullptr;
    for (const auto& secret : secrets) {
      const std::size_t end = i + secret.size();
      if (!bounded_before || secret.empty() || !text.substr(i).starts_with(secret)) continue;
      if (end == text.size() || !continues_value(text[end])) {
        found = &secret;
        break;
      }
    }
    if (found) {
      out += "****";
      i += found->size();
    } else {
      out += text[i++];
    }
  }
  return mask_conn_string(out);
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    auto cp = text::decode_utf8_at(text, pos);
    pos += cp ? cp->length : 1;
  }
  return std::string(text.substr(0, pos));
}

namespace {

// A SQLite entry's `conn_string` is the path of the file it opens: a marker left in it, whole (a
// run-time marker such as `a|uuid|` or `a|body|`, which no run resolves here) or in part (one that
// never closes), is never opened as a file.
std::optional<std::string> marker_in_path(const std::string& setting, std::string_view path) {
  if (const auto spans = templates::find_action_marker_spans(path); !spans.empty()) {
    const auto& span = spans.front();
    return templates::unresolved_required_marker({setting, config::RequiredKind::Address},
                                                 path.substr(span.begin, span.end - span.begin));
  }
  if (const auto at = templates::first_unclosed_opener(path)) {
    return setting + ": the marker that opens at " + first_chars(path.substr(*at), 40) +
           " does not close; no file is opened under it";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unresolved_connection_setting(std::string_view name,
                                                         const config::Database& db) {
  const std::pair<std::string_view, const std::optional<std::string>*> settings[] = {
      {"conn_string", &db.conn_string}, {"user", &db.user},     {"pass", &db.pass},
      {"host", &db.host},               {"dbname", &db.dbname}, {"params", &db.params},
      {"auth_source", &db.auth_source},
  };
  if (db.driver == "sqlite" && db.conn_string) {
    const std::string setting = "global.databases." + std::string(name) + ".conn_string";
    if (auto refused = marker_in_path(setting, *db.conn_string)) return refused;
  }
  for (const auto& [key, value] : settings) {
    if (!*value) continue;
    if (auto marker = templates::first_reference_marker(**value)) {
      const std::string setting = "global.databases." + std::string(name) + "." + std::string(key);
      return templates::unresolved_required_marker({setting, config::RequiredKind::Address},
                                                   *marker);
    }
  }
  return std::nullopt;
}

}  // namespace corvane::databases
