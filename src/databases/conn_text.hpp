#pragma once
// Connection texts: the parts of a URL formed from an entry's fields, the text an organization's
// connection records, and the masked form in which a connection string may be logged or shown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {
struct Database;
}

namespace corvane::databases {

// Percent-encodes a user, password, host or database name for a connection URL: control
// characters, space, `"#/:<>?@[\]^`{|}`, DEL and every byte of a non-ASCII character become "%XX"
// (upper-case digits); everything else, "%" itself included, stays.
std::string encode_url_part(std::string_view text);

// The connection text an organization's connection records for the driver: the entry's
// `conn_string` when set, else the form built from its fields; nothing when a needed field is
// missing (and always nothing for "mongodb" and "sqlite" without `conn_string`).
std::optional<std::string> organization_conn_text(std::string_view driver,
                                                  const config::Database& db);

// The "mysql://" URL of an entry: `conn_string` unchanged when set, else built from the fields;
// nothing without user, pass and host.
std::optional<std::string> mysql_url_from_database(const config::Database& db);

// The text with any password replaced by "****": the password of URL user information
// (scheme://user:password@host) and the value of a password key (password, pwd, pass, passwd,
// sslpassword; any letter case) in key=value forms separated by ";", "&", "?", "," or blanks,
// quoted or braced values included.
std::string mask_conn_string(std::string_view text);

// The forms in which an entry's password may stand in a driver's text: `pass` as written and
// percent-encoded, and the password of `conn_string` (of its URL user information, as written and
// decoded; the value of a password key, as written and without its quotes or braces).
std::vector<std::string> entry_secrets(const config::Database& db);

// A driver's text as it may be logged or shown: every secret replaced by "****" where it stands
// as a whole value (quoted, between separators, at either end), never where its letters are part
// of a longer value or word, then masked as `mask_conn_string` masks.
std::string mask_secrets(std::string_view text, std::vector<std::string> secrets);

// The failure of an entry whose connection settings (`conn_string`, `user`, `pass`, `host`,
// `dbname`, `params`, `auth_source`) hold a marker: no run resolves them, so a marker left there
// by the configuration-wide pass resolves to nothing, and nothing may be opened under its text.
// A SQLite entry's `conn_string`, a file's path, holds no marker at all, whole or in part.
// `name` is the entry's name under `global.databases`.
std::optional<std::string> unresolved_connection_setting(std::string_view name,
                                                         const config::Database& db);

// At most the first `count` characters (code points) of a text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace corvane::databases
