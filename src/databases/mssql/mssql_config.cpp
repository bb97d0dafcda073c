#include "databases/mssql/mssql_config.hpp"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "config/types/database.hpp"
#include "core/unicode_text.hpp"

namespace corvane::databases {

namespace {

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// The whole trimmed text must be a decimal number that fits 16 bits: "1433x" stops before the end,
// and "65536" is out of range, so both are refused. 0 passes.
std::expected<std::uint16_t, std::string> read_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto t = trim(text);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return std::unexpected("invalid port number: " + std::string(t));
  }
  return port;
}

// Any other word, "1" included, counts as false and is not an error.
bool is_true(std::string_view value) {
  const std::string v = text::ascii_lower(trim(value));
  return v == "true" || v == "yes";
}

// The encryption words of the connection-string forms.
std::expected<MssqlEncryption, std::string> read_encryption(std::string_view value) {
  // An empty or unknown word is an error, so a mistyped value cannot silently leave the default
  // encryption in place.
  const std::string v = text::ascii_lower(trim(value));
  if (v == "true" || v == "yes" || v == "mandatory") return MssqlEncryption::Required;
  if (v == "false" || v == "no" || v == "optional") return MssqlEncryption::Off;
  if (v == "danger_plaintext") return MssqlEncryption::NotSupported;
  return std::unexpected("invalid encryption value: " + v);
}

// server or data source: [tcp:]host[\instance][,port]
std::expected<void, std::string> apply_server(MssqlConfig& config, std::string_view value) {
  std::string_view v = trim(value);
  if (v.size() >= 4 && text::starts_with_ascii_nocase(v, "tcp:")) v.remove_prefix(4);
  // The port is cut off before the instance is looked for, because it comes last:
  // "tcp:db1\SALES,1500" gives port 1500, then instance "SALES", then host "db1". In the other
  // order the instance would be "SALES,1500".
  if (auto comma = v.rfind(','); comma != std::string_view::npos) {
    auto port = read_port(v.substr(comma + 1));
    if (!port) return std::unexpected(port.error());
    config.port = *port;
    v = trim(v.substr(0, comma));
  }
  if (auto slash = v.find('\\'); slash != std::string_view::npos) {
    config.instance_name = std::string(v.substr(slash + 1));
    v = v.substr(0, slash);
  }
  // With nothing before the instance or port, a host set earlier stays as it was.
  if (!v.empty()) config.host = std::string(v);
  return {};
}

// Keys are lowered when a pair is built; apply_keyword compares them as they are, so a pair with
// capitals in its key would match nothing.
struct Pair {
  std::string key;  // lower case
  std::string value;
};

// key=value;... with the quoting of ADO.NET: values in '...' or "..." (a doubled quote stands for
// one) may hold semicolons, "==" in a key stands for "=".
std::expected<std::vector<Pair>, std::string> ado_pairs(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t i = 0;
  // The index reported is where the failing pair starts, not the character that broke it.
  auto fail = [&](std::size_t at) {
    return std::unexpected(
        "the connection string is not in the key=value format, starting at index " +
        std::to_string(at));
  };
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ';' || text::is_ascii_whitespace(text[i]))) ++i;
    if (i >= text.size()) break;
    const std::size_t start = i;
    std::string key;
    while (i < text.size()) {
      if (text[i] == '=') {
        // Only a single '=' ends the key: "a==b=c" gives key "a=b" and value "c".
        if (i + 1 < text.size() && text[i + 1] == '=') {
          key += '=';
          i += 2;
          continue;
        }
        break;
      }
      // A semicolon before any '=' means a word without a value, as in "Encrypt;Server=x", which
      // fails at index 0.
      if (text[i] == ';') return fail(start);
      key += text[i++];
    }
    if (i >= text.size()) return fail(start);
    ++i;  // '='
    while (i < text.size() && text::is_ascii_whitespace(text[i])) ++i;
    std::string value;
    // A quote counts only as the first character of the value; further in, it is ordinary text.
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == quote) {
          // 'it''s' is read as it's: the doubled quote adds one character and the value goes on.
          if (i + 1 < text.size() && text[i + 1] == quote) {
            value += quote;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) return fail(start);
      while (i < text.size() && text::is_ascii_whitespace(text[i])) ++i;
      // After the closing quote only whitespace may come before the semicolon or the end. The
      // quoted text itself keeps its outer spaces, unlike an unquoted value.
      if (i < text.size() && text[i] != ';') return fail(start);
    } else {
      const std::size_t end = text.find(';', i);
      value = std::string(
          trim(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      // The index stays on the semicolon, which the skipping loop at the top consumes; that loop
      // also lets ";;" and a trailing semicolon pass.
      i = end == std::string_view::npos ? text.size() : end;
    }
    pairs.push_back(Pair{text::ascii_lower(trim(key)), std::move(value)});
  }
  return pairs;
}

// The keys the ADO.NET and JDBC forms share.
std::expected<void, std::string> apply_keyword(MssqlConfig& config, const Pair& pair,
                                               bool& trust_all,
                                               std::optional<std::string>& ca_file) {
  // A key that matches no branch is ignored without an error. The two trust settings go to the
  // caller's variables and not into the config, because they can only be judged together once all
  // pairs are read.
  const std::string& k = pair.key;
  const std::string& v = pair.value;
  if (k == "server" || k == "data source" || k == "address" || k == "addr" ||
      k == "network address" || k == "servername") {
    return apply_server(config, v);
  }
  if (k == "user id" || k == "uid" || k == "username" || k == "user") {
    config.user = v;
  } else if (k == "password" || k == "pwd") {
    config.password = v;
  } else if (k == "database" || k == "initial catalog" || k == "databasename") {
    config.database = v;
  } else if (k == "application name" || k == "applicationname" || k == "app") {
    config.application_name = v;
  } else if (k == "instancename") {
    config.instance_name = v;
  } else if (k == "port" || k == "portnumber") {
    auto port = read_port(v);
    if (!port) return std::unexpected(port.error());
    config.port = *port;
  } else if (k == "encrypt") {
    auto e = read_encryption(v);
    if (!e) return std::unexpected(e.error());
    config.encryption = *e;
  } else if (k == "trustservercertificate") {
    trust_all = is_true(v);
  } else if (k == "trustservercertificateca") {
    ca_file = v;
  } else if (k == "integrated security" || k == "integratedsecurity" || k == "trusted_connection") {
    const std::string lv = text::ascii_lower(trim(v));
    config.integrated_security = lv == "true" || lv == "yes" || lv == "sspi";
  } else if (k == "applicationintent" || k == "application intent") {
    config.read_only = text::ascii_lower(trim(v)) == "readonly";
  }
  return {};
}

// The config comes in by value so that the JDBC form can hand over the host, port and user it has
// already found; a pair naming the same setting replaces them.
std::expected<MssqlConfig, std::string> from_pairs(MssqlConfig config,
                                                   const std::vector<Pair>& pairs) {
  bool trust_all = false;
  std::optional<std::string> ca_file;
  for (const auto& pair : pairs) {
    if (auto applied = apply_keyword(config, pair, trust_all, ca_file); !applied) {
      return std::unexpected(applied.error());
    }
  }
  // Checked after the loop, since the two keys may come in either order.
  // TrustServerCertificate=false beside a CA file is accepted.
  if (trust_all && ca_file) {
    return std::unexpected(
        std::string("TrustServerCertificate and TrustServerCertificateCA cannot be used together"));
  }
  if (trust_all) config.trust = MssqlTrust{MssqlTrust::Kind::TrustAll, {}};
  if (ca_file) config.trust = MssqlTrust{MssqlTrust::Kind::CaFile, *ca_file};
  return config;
}

std::expected<MssqlConfig, std::string> from_ado(std::string_view text) {
  auto pairs = ado_pairs(text);
  if (!pairs) return std::unexpected(pairs.error());
  return from_pairs(MssqlConfig{}, *pairs);
}

// jdbc:sqlserver://[user:password@]server[\instance][:port][;property=value]... with values in
// braces allowed to hold semicolons.
std::expected<MssqlConfig, std::string> from_jdbc(std::string_view text) {
  constexpr std::string_view prefix = "jdbc:sqlserver://";
  // The lowered copy serves only to find the prefix. ASCII lowering keeps the length, so the
  // position also fits the original text, whose passwords must keep their case.
  const auto at = text::ascii_lower(text).find(prefix);
  if (at == std::string::npos) {
    return std::unexpected(
        std::string("a JDBC connection string must begin with jdbc:sqlserver://"));
  }
  std::string_view rest = text.substr(at + prefix.size());
  // The first semicolon ends the server part, so one inside the user information has to be written
  // as %3B.
  const auto semi = rest.find(';');
  std::string_view server = rest.substr(0, semi);
  std::string_view properties =
      semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  MssqlConfig config;
  // The last '@' and the first ':' are the separators, so a password may hold both: "u:p@s:s@db1"
  // gives user "u", password "p@s:s" and server "db1".
  if (auto userinfo = server.rfind('@'); userinfo != std::string_view::npos) {
    const std::string_view credentials = server.substr(0, userinfo);
    const auto colon = credentials.find(':');
    auto user = boost::urls::make_pct_string_view(credentials.substr(0, colon));
    auto pass = boost::urls::make_pct_string_view(
        colon == std::string_view::npos ? std::string_view() : credentials.substr(colon + 1));
    if (!user || !pass)
      return std::unexpected(std::string("invalid percent-encoding in the JDBC user information"));
    config.user = user->decode();
    config.password = pass->decode();
    server = server.substr(userinfo + 1);
  }
  // The user information must be gone by now: in "sa:pw@db1" the last colon would otherwise make
  // "pw@db1" the port.
  if (auto colon = server.rfind(':'); colon != std::string_view::npos) {
    auto port = read_port(server.substr(colon + 1));
    if (!port) return std::unexpected(port.error());
    config.port = *port;
    server = server.substr(0, colon);
  }
  // The remaining "host\instance" is split here. An empty server leaves the host unset, and a
  // servername property can still give it.
  if (auto applied = apply_server(config, server); !applied)
    return std::unexpected(applied.error());
  std::vector<Pair> pairs;
  std::size_t i = 0;
  while (i < properties.size()) {
    const auto eq = properties.find('=', i);
    if (eq == std::string_view::npos) {
      // Blank text after the last semicolon is fine; anything else without '=' is an error.
      if (!trim(properties.substr(i)).empty()) {
        return std::unexpected("the JDBC property is not in the key=value format: " +
                               std::string(properties.substr(i)));
      }
      break;
    }
    Pair pair{text::ascii_lower(trim(properties.substr(i, eq - i))), {}};
    std::size_t j = eq + 1;
    // The search for the next semicolon starts at the closing brace, so
    // "password={a;b};encrypt=true" gives "a;b" and then the encrypt pair. Text in braces is not
    // trimmed.
    if (j < properties.size() && properties[j] == '{') {
      const auto close = properties.find('}', j + 1);
      if (close == std::string_view::npos) {
        return std::unexpected("the JDBC property " + pair.key + " has no closing brace");
      }
      pair.value = std::string(properties.substr(j + 1, close - j - 1));
      j = properties.find(';', close);
    } else {
      const auto end = properties.find(';', j);
      pair.value = std::string(trim(
          properties.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      j = end;
    }
    pairs.push_back(std::move(pair));
    // No further semicolon means this was the last property, and the index moves to the end to
    // stop the loop.
    i = j == std::string_view::npos ? properties.size() : j + 1;
  }
  return from_pairs(std::move(config), pairs);
}

std::expected<MssqlConfig, std::string> from_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const auto& u = *parsed;
  MssqlConfig config;
  if (!u.encoded_host().empty()) config.host = u.host();
  // A colon with no digits after it still counts as a port, and read_port refuses the empty text.
  if (u.has_port()) {
    auto port = read_port(u.port());
    if (!port) return std::unexpected(port.error());
    config.port = *port;
  }
  // A password without a user name is ignored; a user name without a password gets an empty one.
  if (u.has_userinfo() && !u.encoded_user().empty()) {
    std::string user = u.user();
    std::string password = u.has_password() ? u.password() : std::string();
    // Percent-decoding can produce any bytes, so the check has to run on the decoded text.
    if (!text::is_valid_utf8(user) || !text::is_valid_utf8(password)) {
      return std::unexpected(std::string("the user name or password is not valid UTF-8"));
    }
    config.user = std::move(user);
    config.password = std::move(password);
  }
  // "/sales" names the database "sales"; a bare "/" leaves it unset.
  std::string path = u.path();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) config.database = std::move(path);
  // A parameter without '=' is passed on with an empty value, so "?encrypt" alone is refused as an
  // invalid encryption value.
  for (const auto& param : u.params()) {
    if (auto applied = apply_mssql_param(
            config, param.key, param.has_value ? std::string(param.value) : std::string());
        !applied) {
      return std::unexpected(applied.error());
    }
  }
  return config;
}

}  // namespace

// Keys and values are lowered for comparison but not trimmed, which is left to the caller. Unknown
// keys are ignored.
std::expected<void, std::string> apply_mssql_param(MssqlConfig& config, std::string_view key,
                                                   std::string_view value) {
  const std::string k = text::ascii_lower(key);
  if (k == "encrypt" || k == "encryption") {
    const std::string v = text::ascii_lower(value);
    if (v == "no" || v == "false") {
      config.encryption = MssqlEncryption::Off;
    } else if (v == "yes" || v == "true") {
      config.encryption = MssqlEncryption::Required;
    } else if (v == "danger_plaintext") {
      config.encryption = MssqlEncryption::NotSupported;
    } else {
      return std::unexpected("invalid encryption value: " + v);
    }
  } else if (k == "instance" || k == "instance_name") {
    config.instance_name = std::string(value);
  } else if (k == "applicationname" || k == "application_name") {
    config.application_name = std::string(value);
  } else if (k == "trust_cert" || k == "trustservercertificate") {
    const std::string v = text::ascii_lower(value);
    // Other values leave the trust setting as it is; they do not reset an earlier one.
    if (v == "yes" || v == "true") config.trust = MssqlTrust{MssqlTrust::Kind::TrustAll, {}};
  }
  return {};
}

std::expected<MssqlConfig, std::string> mssql_config_from_fields(const config::Database& db) {
  if (!db.host) return std::unexpected(std::string("mssql host not set"));
  MssqlConfig config;
  config.host = *db.host;
  config.port = db.port;
  // User and password are taken only as a pair; one without the other leaves both unset.
  if (db.user && db.pass) {
    config.user = *db.user;
    config.password = *db.pass;
  }
  config.database = db.dbname;
  if (db.params) {
    std::string_view rest = *db.params;
    while (!rest.empty()) {
      // Either separator works, even mixed, as in "encrypt=yes&instance=A;app=b". There is no
      // quoting, so a value cannot hold ';' or '&', though it may hold '=' because the first one
      // splits the piece.
      const auto cut = rest.find_first_of(";&");
      const std::string_view piece = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      const auto eq = piece.find('=');
      // Pieces without '=' are skipped here, where the ADO.NET form would fail.
      if (piece.empty() || eq == std::string_view::npos) continue;
      if (auto applied =
              apply_mssql_param(config, trim(piece.substr(0, eq)), trim(piece.substr(eq + 1)));
          !applied) {
        return std::unexpected(applied.error());
      }
    }
  }
  return config;
}

std::expected<MssqlConfig, std::string> mssql_config_from_conn_string(std::string_view text) {
  if (text.find("jdbc") != std::string_view::npos) return from_jdbc(text);
  if (text.starts_with("mssql://") || text.starts_with("sqlserver://")) return from_url(text);
  return from_ado(text);
}

// "." is SQL Server's usual shorthand for the local machine, so it is treated like a missing or
// empty host.
std::string mssql_host(const MssqlConfig& config) {
  if (!config.host || *config.host == "." || config.host->empty()) return "localhost";
  return *config.host;
}

// An explicit port wins even with a named instance. Otherwise an instance leads to 1434, where SQL
// Server Browser tells which port the instance uses, and 1433 is the server's default. An instance
// name that is set but empty also gives 1434.
std::uint16_t mssql_port(const MssqlConfig& config) {
  if (config.port) return *config.port;
  return config.instance_name ? 1434 : 1433;
}

}  // namespace corvane::databases
