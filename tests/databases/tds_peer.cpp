#include "tds_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/unicode_text.hpp"
#include "support/loopback_listener.hpp"

namespace corvane::databases::testing {

namespace {

constexpr std::uint8_t kPrelogin = 0x12, kLogin7 = 0x10, kBatch = 0x01, kRpc = 0x03, kReply = 0x04,
                        kAttention = 0x06;
constexpr char kCollation[] = {0x09, 0x04, static_cast<char>(0xD0), 0x00, 0x34};

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

std::string utf8_of_ucs2(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = static_cast<char32_t>(get_le(bytes, i, 2));
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = static_cast<char32_t>(get_le(bytes, i + 2, 2));
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    text::append_utf8(out, c);
  }
  return out;
}

std::string b_varchar(std::string_view utf8) {
  const std::string u = tds::ucs2(utf8);
  return std::string(1, static_cast<char>(u.size() / 2)) + u;
}

std::string us_varchar(std::string_view utf8) {
  const std::string u = tds::ucs2(utf8);
  std::string out;
  put_le(out, u.size() / 2, 2);
  return out + u;
}

std::string table_name() { return std::string(1, '\x01') + us_varchar("t"); }

std::string done(std::uint8_t token, std::uint16_t status, std::uint64_t rows) {
  std::string out(1, static_cast<char>(token));
  put_le(out, status, 2);
  put_le(out, 0xC1, 2);
  put_le(out, rows, 8);
  return out;
}

std::string error_token(std::int32_t number, std::string_view message) {
  std::string body;
  put_le(body, static_cast<std::uint32_t>(number), 4);
  body += '\x01';  // state
  body += '\x10';  // class 16
  body += us_varchar(message);
  body += b_varchar("peer");
  body += b_varchar("");
  put_le(body, 1, 4);
  std::string out(1, '\xAA');
  put_le(out, body.size(), 2);
  return out + body;
}

std::string env_change(std::uint8_t type, const std::string& new_value,
                       const std::string& old_value) {
  std::string body(1, static_cast<char>(type));
  body += new_value + old_value;
  std::string out(1, '\xE3');
  put_le(out, body.size(), 2);
  return out + body;
}

// The connection's byte stream, plain or through TLS (memory BIOs around the socket).
class Wire {
 public:
  Wire(int fd, SSL_CTX* ctx) : fd_(fd), ctx_(ctx) {}
  ~Wire() {
    if (ssl_) SSL_free(ssl_);
  }

  bool read(std::size_t n, std::string& out) {
    out.clear();
    if (!encrypted_) {
      out.resize(n);
      std::size_t got = 0;
      while (got < n) {
        const auto r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return true;
    }
    while (plain_.size() < n) {
      char buf[16384];
      const int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) {
        plain_.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      if (!pull()) return false;
    }
    out = plain_.substr(0, n);
    plain_.erase(0, n);
    return true;
  }

  bool write(std::string_view bytes) {
    if (!encrypted_) return send_raw(bytes);
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) return false;
    return push();
  }

  // A packet read as the TDS layer frames it.
  bool read_packet(std::uint8_t& type, std::uint8_t& status, std::string& payload) {
    std::string header;
    if (!read(8, header)) return false;
    type = static_cast<std::uint8_t>(header[0]);
    status = static_cast<std::uint8_t>(header[1]);
    const std::size_t length =
        (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
    if (length < 8) return false;
    return read(length - 8, payload);
  }

  bool read_message(std::uint8_t& type, std::string& payload) {
    payload.clear();
    std::uint8_t status = 0;
    do {
      std::string part;
      if (!read_packet(type, status, part)) return false;
      payload += part;
    } while (!(status & 0x01));
    return true;
  }

  bool send_message(std::uint8_t type, std::string_view payload) {
    constexpr std::size_t kMax = 4096 - 8;
    std::uint8_t id = 1;
    do {
      const std::string_view chunk = payload.substr(0, kMax);
      payload.remove_prefix(chunk.size());
      std::string packet;
      packet += static_cast<char>(type);
      packet += static_cast<char>(payload.empty() ? 0x01 : 0x00);
      packet += static_cast<char>(((chunk.size() + 8) >> 8) & 0xFF);
      packet += static_cast<char>((chunk.size() + 8) & 0xFF);
      packet += std::string("\0\0", 2);
      packet += static_cast<char>(id++);
      packet += '\0';
      packet += chunk;
      if (!write(packet)) return false;
    } while (!payload.empty());
    return true;
  }

  // The server side of the handshake, its records carried in PRELOGIN packets.
  bool handshake() {
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    while (true) {
      std::uint8_t type = 0, status = 0;
      std::string payload;
      if (!read_packet(type, status, payload)) return false;
      BIO_write(rbio_, payload.data(), static_cast<int>(payload.size()));
      const int r = SSL_do_handshake(ssl_);
      std::string out = drain();
      if (!out.empty() && !send_message(kPrelogin, out)) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
    }
  }

  void set_encrypted(bool on) { encrypted_ = on; }

 private:
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string drain() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  bool push() { return send_raw(drain()); }
  bool pull() {
    char buf[16384];
    const auto r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return false;
    BIO_write(rbio_, buf, static_cast<int>(r));
    return true;
  }

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool encrypted_ = false;
  std::string plain_;
};

SSL_CTX* make_tls_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // TLS inside TDS 7 is TLS 1.2 at most, as servers speak it: the server's Finished ends the
  // handshake, so the client reads (and thereby sends) everything before it. No session
  // tickets: they would follow the handshake inside packets the client no longer expects.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// One parameter of an RPC call, read from `in` at `at`; moves `at` past it.
bool read_param(std::string_view in, std::size_t& at, TdsParam& p) {
  if (at >= in.size()) return false;
  const std::size_t name_chars = static_cast<unsigned char>(in[at++]);
  p.name = utf8_of_ucs2(in.substr(at, name_chars * 2));
  at += name_chars * 2;
  ++at;  // status flags
  p.type = static_cast<std::uint8_t>(in[at++]);
  auto read_plp = [&](std::string& out) {
    const std::uint64_t total = get_le(in, at, 8);
    at += 8;
    if (total == ~0ULL) return false;
    while (true) {
      const std::uint32_t chunk = static_cast<std::uint32_t>(get_le(in, at, 4));
      at += 4;
      if (chunk == 0) break;
      out.append(in.substr(at, chunk));
      at += chunk;
    }
    return true;
  };
  switch (p.type) {
    case 0x26:
    case 0x68:
    case 0x6D: {  // INTN, BITN, FLTN
      ++at;       // max length
      const std::size_t len = static_cast<unsigned char>(in[at++]);
      if (len == 0) {
        p.is_null = true;
        return true;
      }
      if (p.type == 0x6D) {
        if (len == 8) {
          double d;
          std::uint64_t bits = get_le(in, at, 8);
          std::memcpy(&d, &bits, 8);
          p.value = std::to_string(d);
        } else {
          float f;
          std::uint32_t bits = static_cast<std::uint32_t>(get_le(in, at, 4));
          std::memcpy(&f, &bits, 4);
          p.value = std::to_string(f);
        }
      } else {
        std::uint64_t v = get_le(in, at, static_cast<int>(len));
        if (len < 8 && (v >> (8 * len - 1)) & 1) v |= ~0ULL << (8 * len);  // sign-extend
        p.value = std::to_string(static_cast<std::int64_t>(v));
      }
      at += len;
      return true;
    }
    case 0x7F:
    case 0x38:
    case 0x34:
    case 0x30:
    case 0x32:
    case 0x3E: {
      const int len = p.type == 0x7F || p.type == 0x3E ? 8
                      : p.type == 0x38                 ? 4
                      : p.type == 0x34                 ? 2
                                                       : 1;
      p.value = std::to_string(static_cast<std::int64_t>(get_le(in, at, len)));
      at += static_cast<std::size_t>(len);
      return true;
    }
    case 0xE7:
    case 0xA7:
    case 0xEF:
    case 0xAF: {  // NVARCHAR, BIGVARCHAR, NCHAR, BIGCHAR
      const std::uint16_t max = static_cast<std::uint16_t>(get_le(in, at, 2));
      at += 2 + 5;  // collation
      std::string bytes;
      if (max == 0xFFFF) {
        if (!read_plp(bytes)) p.is_null = true;
      } else {
        const std::uint16_t len = static_cast<std::uint16_t>(get_le(in, at, 2));
        at += 2;
        if (len == 0xFFFF) {
          p.is_null = true;
        } else {
          bytes = std::string(in.substr(at, len));
          at += len;
        }
      }
      p.value = (p.type == 0xE7 || p.type == 0xEF) ? utf8_of_ucs2(bytes) : bytes;
      return true;
    }
    case 0x63:
    case 0x23: {  // NTEXT, TEXT
      at += 4 + 5;
      const std::uint32_t len = static_cast<std::uint32_t>(get_le(in, at, 4));
      at += 4;
      if (len == 0xFFFFFFFF) {
        p.is_null = true;
        return true;
      }
      const std::string bytes(in.substr(at, len));
      at += len;
      p.value = p.type == 0x63 ? utf8_of_ucs2(bytes) : bytes;
      return true;
    }
    case 0x6A:
    case 0x6C: {  // DECIMALN, NUMERICN
      ++at;
      const int precision = static_cast<unsigned char>(in[at++]);
      const int scale = static_cast<unsigned char>(in[at++]);
      const std::size_t len = static_cast<unsigned char>(in[at++]);
      if (len == 0) {
        p.is_null = true;
        return true;
      }
      const bool positive = in[at] == 1;
      __extension__ unsigned __int128 v = 0;
      for (std::size_t i = len - 1; i >= 1; --i)
        v = (v << 8) | static_cast<unsigned char>(in[at + i]);
      at += len;
      std::string digits;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
      } while (v > 0);
      p.value = (positive ? "" : "-") + digits + " (" + std::to_string(precision) + "," +
                std::to_string(scale) + ")";
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

namespace tds {

std::string ucs2(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto cp = text::decode_utf8_at(utf8, i);
    char32_t c = cp ? cp->value : 0xFFFD;
    i += cp ? cp->length : 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      put_le(out, 0xD800 + (c >> 10), 2);
      put_le(out, 0xDC00 + (c & 0x3FF), 2);
    } else {
      put_le(out, c, 2);
    }
  }
  return out;
}

TdsColumn intn(std::string name, int bytes) {
  return {std::move(name), std::string{'\x26', static_cast<char>(bytes)}};
}
std::string intn_value(std::optional<std::int64_t> v, int bytes) {
  if (!v) return std::string(1, '\0');
  std::string out(1, static_cast<char>(bytes));
  put_le(out, static_cast<std::uint64_t>(*v), bytes);
  return out;
}
TdsColumn float_n(std::string name, int bytes) {
  return {std::move(name), std::string{'\x6D', static_cast<char>(bytes)}};
}
std::string float_value(double v, int bytes) {
  std::string out(1, static_cast<char>(bytes));
  if (bytes == 4) {
    const float f = static_cast<float>(v);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_le(out, bits, 4);
  } else {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put_le(out, bits, 8);
  }
  return out;
}
TdsColumn bit(std::string name) { return {std::move(name), std::string{'\x68', '\x01'}}; }
std::string bit_value(std::optional<bool> v) {
  if (!v) return std::string(1, '\0');
  return std::string{'\x01', static_cast<char>(*v ? 1 : 0)};
}
TdsColumn nvarchar(std::string name) {
  std::string info{'\xE7', '\x40', '\x1F'};
  return {std::move(name), info + std::string(kCollation, 5)};
}
std::string nvarchar_value(std::optional<std::string_view> utf8) {
  std::string out;
  if (!utf8) {
    put_le(out, 0xFFFF, 2);
    return out;
  }
  const std::string u = ucs2(*utf8);
  put_le(out, u.size(), 2);
  return out + u;
}
TdsColumn varchar(std::string name) {
  std::string info{'\xA7', '\x40', '\x1F'};
  return {std::move(name), info + std::string(kCollation, 5)};
}
std::string varchar_value(std::string_view latin1) {
  std::string out;
  put_le(out, latin1.size(), 2);
  return out + std::string(latin1);
}
std::string text_value(std::string_view bytes) {
  std::string out(1, '\x10');
  out += std::string(16, '\x01');  // text pointer
  out += std::string(8, '\x02');   // timestamp
  put_le(out, bytes.size(), 4);
  return out + std::string(bytes);
}
TdsColumn ntext(std::string name) {
  std::string info(1, '\x63');
  put_le(info, 0x7FFFFFFF, 4);
  return {std::move(name), info + std::string(kCollation, 5) + table_name()};
}
std::string ntext_value(std::string_view utf8) { return text_value(ucs2(utf8)); }
TdsColumn guid(std::string name) { return {std::move(name), std::string{'\x24', '\x10'}}; }
std::string guid_value(const std::string& sixteen_bytes) {
  return std::string(1, '\x10') + sixteen_bytes;
}
TdsColumn varbinary(std::string name) {
  return {std::move(name), std::string{'\xA5', '\x40', '\x1F'}};
}
std::string varbinary_value(std::string_view bytes) {
  std::string out;
  put_le(out, bytes.size(), 2);
  return out + std::string(bytes);
}
TdsColumn image(std::string name) {
  std::string info(1, '\x22');
  put_le(info, 0x7FFFFFFF, 4);
  return {std::move(name), info + table_name()};
}
std::string image_value(std::string_view bytes) { return text_value(bytes); }
TdsColumn decimal(std::string name, int precision, int scale) {
  return {std::move(name),
          std::string{'\x6A', '\x11', static_cast<char>(precision), static_cast<char>(scale)}};
}
std::string decimal_value(TdsInt128 unscaled, int precision) {
  const int len = precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
  std::string out(1, static_cast<char>(len));
  out += static_cast<char>(unscaled < 0 ? 0 : 1);
  __extension__ typedef unsigned __int128 Unsigned;
  Unsigned magnitude =
      unscaled < 0 ? static_cast<Unsigned>(-unscaled) : static_cast<Unsigned>(unscaled);
  for (int i = 0; i < len - 1; ++i) {
    out += static_cast<char>(static_cast<unsigned>(magnitude & 0xFF));
    magnitude >>= 8;
  }
  return out;
}
TdsColumn datetime(std::string name) { return {std::move(name), std::string{'\x6F', '\x08'}}; }
std::string datetime_value(std::int32_t days, std::uint32_t ticks) {
  std::string out(1, '\x08');
  put_le(out, static_cast<std::uint32_t>(days), 4);
  put_le(out, ticks, 4);
  return out;
}
TdsColumn smalldatetime(std::string name) { return {std::move(name), std::string{'\x6F', '\x04'}}; }
std::string smalldatetime_value(std::uint16_t days, std::uint16_t minutes) {
  std::string out(1, '\x04');
  put_le(out, days, 2);
  put_le(out, minutes, 2);
  return out;
}
TdsColumn date(std::string name) { return {std::move(name), std::string(1, '\x28')}; }
std::string date_value(std::uint32_t days) {
  std::string out(1, '\x03');
  put_le(out, days, 3);
  return out;
}
int time_bytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }
TdsColumn time(std::string name, int scale) {
  return {std::move(name), std::string{'\x29', static_cast<char>(scale)}};
}
std::string time_value(std::uint64_t increments, int scale) {
  std::string out(1, static_cast<char>(time_bytes(scale)));
  put_le(out, increments, time_bytes(scale));
  return out;
}
TdsColumn datetime2(std::string name, int scale) {
  return {std::move(name), std::string{'\x2A', static_cast<char>(scale)}};
}
std::string datetime2_value(std::uint64_t increments, std::uint32_t days, int scale) {
  std::string out(1, static_cast<char>(time_bytes(scale) + 3));
  put_le(out, increments, time_bytes(scale));
  put_le(out, days, 3);
  return out;
}
TdsColumn datetimeoffset(std::string name, int scale) {
  return {std::move(name), std::string{'\x2B', static_cast<char>(scale)}};
}
std::string datetimeoffset_value(std::uint64_t increments, std::uint32_t days, std::int16_t offset,
                                 int scale) {
  std::string out(1, static_cast<char>(time_bytes(scale) + 5));
  put_le(out, increments, time_bytes(scale));
  put_le(out, days, 3);
  put_le(out, static_cast<std::uint16_t>(offset), 2);
  return out;
}
TdsColumn xml(std::string name) { return {std::move(name), std::string{'\xF1', '\x00'}}; }
std::string xml_value(std::string_view utf8) {
  const std::string u = ucs2(utf8);
  std::string out;
  put_le(out, u.size(), 8);
  put_le(out, u.size(), 4);
  out += u;
  put_le(out, 0, 4);
  return out;
}

}  // namespace tds

TdsPeer::TdsPeer(Options options) : options_(std::move(options)) {
  tls_context_ = make_tls_context();
  listener_.emplace([this](int fd) { serve(fd); });
}

TdsPeer::~TdsPeer() {
  listener_->stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

void TdsPeer::reply(std::string statement, TdsReply reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(statement)] = std::move(reply);
}

std::vector<TdsSession> TdsPeer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

namespace {

// Waits out a reply's delay; true when the client sent an attention (a cancel) meanwhile.
bool attention_within(int fd, Wire& wire, int delay_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t type = 0, status = 0;
    std::string payload;
    if (!wire.read_packet(type, status, payload)) return false;
    if (type == kAttention) return true;
  }
}

}  // namespace

void TdsPeer::serve(int fd) {
  Wire wire(fd, static_cast<SSL_CTX*>(tls_context_));
  TdsSession session;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = sessions_.size();
    sessions_.push_back(session);
  }
  auto record = [&] {
    std::lock_guard lock(mutex_);
    sessions_[index] = session;
  };

  // PRELOGIN: read the client's options, answer with ours.
  std::uint8_t type = 0;
  std::string payload;
  if (!wire.read_message(type, payload) || type != kPrelogin) return;
  for (std::size_t i = 0; i + 5 <= payload.size() && static_cast<unsigned char>(payload[i]) != 0xFF;
       i += 5) {
    const std::size_t offset = (static_cast<unsigned char>(payload[i + 1]) << 8) |
                               static_cast<unsigned char>(payload[i + 2]);
    if (payload[i] == 0x01 && offset < payload.size())
      session.client_encryption = static_cast<std::uint8_t>(payload[offset]);
  }
  record();
  {
    std::string data;
    data += std::string{'\x0F', '\x00', '\x07', '\xD0', '\x00', '\x00'};  // version
    data += static_cast<char>(options_.encryption);
    data += '\0';  // instance
    data += '\0';  // MARS
    std::string head;
    const std::size_t base = 3 * 5 + 1;
    auto option = [&](char token, std::size_t offset, std::size_t length) {
      head += token;
      head += static_cast<char>((offset >> 8) & 0xFF);
      head += static_cast<char>(offset & 0xFF);
      head += static_cast<char>((length >> 8) & 0xFF);
      head += static_cast<char>(length & 0xFF);
    };
    option('\x00', base, 6);
    option('\x01', base + 6, 1);
    option('\x04', base + 8, 1);
    head += '\xFF';
    if (!wire.send_message(kReply, head + data)) return;
  }
  const std::uint8_t c = session.client_encryption, s = options_.encryption;
  const bool tls = c != 0x02 && s != 0x02;
  const bool login_only = tls && c == 0x00 && s == 0x00;
  if (tls) {
    if (!wire.handshake()) return;
    session.tls = true;
    wire.set_encrypted(true);
  }

  if (!wire.read_message(type, payload) || type != kLogin7 || payload.size() < 94) return;
  session.login_encrypted = tls;
  if (login_only) wire.set_encrypted(false);
  session.tds_version = static_cast<std::uint32_t>(get_le(payload, 4, 4));
  session.read_only_intent = (static_cast<unsigned char>(payload[26]) & 0x20) != 0;
  auto field = [&](std::size_t slot) {
    const std::size_t offset = get_le(payload, 36 + slot * 4, 2);
    const std::size_t chars = get_le(payload, 38 + slot * 4, 2);
    return std::string(payload.substr(offset, chars * 2));
  };
  session.user = utf8_of_ucs2(field(1));
  std::string password = field(2);
  for (char& b : password) {
    auto x = static_cast<unsigned char>(b) ^ 0xA5;
    b = static_cast<char>(((x >> 4) | (x << 4)) & 0xFF);
  }
  session.password = utf8_of_ucs2(password);
  session.app_name = utf8_of_ucs2(field(3));
  session.server_name = utf8_of_ucs2(field(4));
  session.database = utf8_of_ucs2(field(8));
  record();

  std::string answer;
  if (session.password != options_.password) {
    answer = error_token(18456, "Login failed for user '" + session.user + "'.");
    answer += done(0xFD, 0x02, 0);
    wire.send_message(kReply, answer);
    return;
  }
  answer += env_change(1, b_varchar(session.database.empty() ? "master" : session.database),
                       b_varchar("master"));
  answer +=
      env_change(7, std::string(1, '\x05') + std::string(kCollation, 5), std::string(1, '\0'));
  answer += env_change(4, b_varchar("4096"), b_varchar("4096"));
  {
    std::string body;
    body += '\x01';
    body += std::string{'\x74', '\x00', '\x00', '\x04'};
    body += b_varchar("corvane test peer");
    body += std::string{'\x0F', '\x00', '\x07', '\xD0'};
    answer += '\xAD';
    put_le(answer, body.size(), 2);
    answer += body;
  }
  if (options_.route_to) {
    std::string routing;
    routing += '\x00';  // protocol TCP
    put_le(routing, *options_.route_to, 2);
    routing += us_varchar("127.0.0.1");
    std::string value;
    put_le(value, routing.size(), 2);
    value += routing;
    answer += env_change(20, value, std::string(2, '\0'));
  }
  answer += done(0xFD, 0x00, 0);
  if (!wire.send_message(kReply, answer)) return;
  if (options_.route_to) return;

  while (!listener_->stopping()) {
    if (!wire.read_message(type, payload)) break;

    std::string statement;
    const bool rpc = type == kRpc;
    if (type == kBatch) {
      const std::size_t headers = get_le(payload, 0, 4);
      statement = utf8_of_ucs2(std::string_view(payload).substr(headers));
      session.batches.push_back(statement);
    } else if (rpc) {
      std::size_t at = get_le(payload, 0, 4);
      const std::uint16_t name_length = static_cast<std::uint16_t>(get_le(payload, at, 2));
      at += 2;
      at += name_length == 0xFFFF ? 2 : name_length * 2u;
      at += 2;  // option flags
      std::vector<TdsParam> params;
      TdsParam p;
      while (at < payload.size() && read_param(payload, at, p)) {
        params.push_back(p);
        p = TdsParam{};
      }

      if (!params.empty()) statement = params.front().value;
      session.rpcs.push_back(std::move(params));
    } else {
      continue;
    }
    record();
    TdsReply reply;
    {
      std::lock_guard lock(mutex_);
      if (auto it = replies_.find(statement); it != replies_.end()) reply = it->second;
    }
    if (reply.delay_ms > 0 && attention_within(fd, wire, reply.delay_ms)) {
      // The request is cancelled: the server confirms it with a DONE that says so.
      ++session.attentions;
      record();
      if (!wire.send_message(kReply, done(0xFD, 0x0020, 0))) break;
      continue;
    }
    std::string out;
    for (std::size_t k = 0; k < reply.sets.size(); ++k) {
      const auto& set = reply.sets[k];
      out += '\x81';
      put_le(out, set.columns.size(), 2);
      for (const auto& column : set.columns) {
        put_le(out, 0, 4);       // user type
        put_le(out, 0x0001, 2);  // nullable
        out += column.type_info;
        out += b_varchar(column.name);
      }
      for (const auto& row : set.rows) {
        out += '\xD1';
        for (const auto& cell : row) out += cell;
      }
      const bool more = k + 1 < reply.sets.size() || reply.error || rpc;
      out += done(rpc ? 0xFF : 0xFD, static_cast<std::uint16_t>((more ? 0x01 : 0x00) | 0x10),
                  set.rows.size());
    }
    if (reply.error) {
      out += error_token(reply.error->first, reply.error->second);
      if (!rpc) out += done(0xFD, 0x02, 0);
    }
    if (rpc) {
      out += '\x79';
      put_le(out, 0, 4);
      out += done(0xFE, reply.error ? 0x02 : 0x00, 0);
    } else if (reply.sets.empty() && !reply.error) {
      out += done(0xFD, 0x00, 0);
    }
    if (!wire.send_message(kReply, out)) break;
  }
}

}  // namespace corvane::databases::testing
