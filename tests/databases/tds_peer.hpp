#pragma once
// A loopback SQL Server for the driver's tests, speaking enough TDS 7.4 for a client library:
// PRELOGIN with TLS carried inside TDS packets (OpenSSL over memory BIOs, a self-signed
// certificate made at start), LOGIN7 with its password check, SQL batches, RPC sp_executesql,
// results (COLMETADATA, ROW, DONE) from scripted replies, errors, and a login answered with a
// routing ENVCHANGE. It records what each connection sent.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace corvane::databases::testing {

__extension__ typedef __int128 TdsInt128;

// One column of a scripted result: its TYPE_INFO bytes and each row's value bytes.
struct TdsColumn {
  std::string name;
  std::string type_info;
};

struct TdsResultSet {
  std::vector<TdsColumn> columns;
  std::vector<std::vector<std::string>> rows;  // encoded values, one per column
};

struct TdsReply {
  std::vector<TdsResultSet> sets;
  // An ERROR token (number, message) after the sets.
  std::optional<std::pair<std::int32_t, std::string>> error;
  // How long the server takes before it answers; a cancel from the client meanwhile ends the
  // request instead.
  int delay_ms = 0;
};

// Value builders: the TYPE_INFO of a column kind and the bytes of one value (nullopt: NULL).
namespace tds {
std::string ucs2(std::string_view utf8);
TdsColumn intn(std::string name, int bytes);
std::string intn_value(std::optional<std::int64_t> v, int bytes);
TdsColumn float_n(std::string name, int bytes);
std::string float_value(double v, int bytes);
TdsColumn bit(std::string name);
std::string bit_value(std::optional<bool> v);
TdsColumn nvarchar(std::string name);
std::string nvarchar_value(std::optional<std::string_view> utf8);
TdsColumn varchar(std::string name);
std::string varchar_value(std::string_view latin1);
TdsColumn ntext(std::string name);
std::string ntext_value(std::string_view utf8);
TdsColumn guid(std::string name);
std::string guid_value(const std::string& sixteen_bytes);
TdsColumn varbinary(std::string name);
std::string varbinary_value(std::string_view bytes);
TdsColumn image(std::string name);
std::string image_value(std::string_view bytes);
TdsColumn decimal(std::string name, int precision, int scale);
// The unscaled value: 1250 with scale 2 is 12.50.
std::string decimal_value(TdsInt128 unscaled, int precision);
TdsColumn datetime(std::string name);
std::string datetime_value(std::int32_t days_since_1900, std::uint32_t three_hundredths);
TdsColumn smalldatetime(std::string name);
std::string smalldatetime_value(std::uint16_t days_since_1900, std::uint16_t minutes);
TdsColumn date(std::string name);
std::string date_value(std::uint32_t days_since_0001);
TdsColumn time(std::string name, int scale);
std::string time_value(std::uint64_t increments, int scale);
TdsColumn datetime2(std::string name, int scale);
std::string datetime2_value(std::uint64_t increments, std::uint32_t days_since_0001, int scale);
TdsColumn datetimeoffset(std::string name, int scale);
std::string datetimeoffset_value(std::uint64_t utc_increments, std::uint32_t utc_days,
                                 std::int16_t offset_minutes, int scale);
TdsColumn xml(std::string name);
std::string xml_value(std::string_view utf8);
}  // namespace tds

// One parameter of an sp_executesql call as the server read it.
struct TdsParam {
  std::string name;
  std::uint8_t type = 0;  // the TDS type byte
  bool is_null = false;
  std::string value;  // text, or the decimal text of numbers and flags
};

struct TdsSession {
  std::uint8_t client_encryption = 0xFF;  // the PRELOGIN ENCRYPTION byte the client sent
  bool tls = false;                       // a TLS handshake took place
  bool login_encrypted = false;
  std::uint32_t tds_version = 0;
  bool read_only_intent = false;
  std::string user, password, database, app_name, server_name;
  std::vector<std::string> batches;
  std::vector<std::vector<TdsParam>> rpcs;  // @stmt, @params, then @P1...
  // Cancels (attentions) that cut a delayed reply short; the server confirmed each.
  int attentions = 0;
};

class TdsPeer {
 public:
  struct Options {
    std::uint8_t encryption =
        0x02;  // the server's ENCRYPTION answer (0 off, 1 on, 2 none, 3 required)
    std::string password = "secret";
    // Answer every login with a routing ENVCHANGE to this port on 127.0.0.1.
    std::optional<std::uint16_t> route_to;
  };
  explicit TdsPeer(Options options);
  ~TdsPeer();
  TdsPeer(const TdsPeer&) = delete;
  TdsPeer& operator=(const TdsPeer&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  // The reply to a batch or sp_executesql whose statement text is exactly `statement`; others
  // get an empty DONE.
  void reply(std::string statement, TdsReply reply);
  std::vector<TdsSession> sessions() const;

 private:
  void serve(int fd);

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, TdsReply> replies_;
  std::vector<TdsSession> sessions_;
  void* tls_context_ = nullptr;  // SSL_CTX
  std::optional<corvane::testing::ThreadedListener> listener_;  // started once the context exists
};

}  // namespace corvane::databases::testing
