#pragma once
// The client settings of a SQL Server entry, from its fields or from a connection string in one
// of three forms: a JDBC URL (any text holding "jdbc"), an mssql:// or sqlserver:// URL, or an
// ADO.NET key=value list.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {
struct Database;
}

namespace corvane::databases {

// Required encrypts the whole session; Off the login only; NotSupported nothing at all.
enum class MssqlEncryption { Off, Required, NotSupported };

struct MssqlTrust {
  enum class Kind { Validate, TrustAll, CaFile };
  Kind kind = Kind::Validate;
  std::string ca_file;  // CaFile only
  bool operator==(const MssqlTrust&) const = default;
};

struct MssqlConfig {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> database;
  std::optional<std::string> instance_name;
  std::optional<std::string> application_name;
  MssqlEncryption encryption = MssqlEncryption::Required;
  MssqlTrust trust;
  // A SQL login; none: no credentials are sent.
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool read_only = false;
  // An operating-system login was asked for; the connection refuses it.
  bool integrated_security = false;
};

// From the fields of an entry without `conn_string`: "mssql host not set" without `host`.
std::expected<MssqlConfig, std::string> mssql_config_from_fields(const config::Database& db);
std::expected<MssqlConfig, std::string> mssql_config_from_conn_string(std::string_view text);

// One parameter of the fields' `params` or of a URL's query (key compared in lower case):
// encrypt/encryption, instance/instance_name, applicationname/application_name,
// trust_cert/trustservercertificate. Unknown keys are ignored.
std::expected<void, std::string> apply_mssql_param(MssqlConfig& config, std::string_view key,
                                                   std::string_view value);

// The address the client connects to: host (localhost for none or "."), port (the configured
// one, else 1434 with an instance name, else 1433).
std::string mssql_host(const MssqlConfig& config);
std::uint16_t mssql_port(const MssqlConfig& config);

}  // namespace corvane::databases
