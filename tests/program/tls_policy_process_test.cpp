// The process's one TLS policy seen from outside: `corvane cli` runs whose HTTP, e-mail and
// database steps meet peers that offer TLS inside the policy (TLS 1.2 with ECDHE and an AEAD
// cipher, TLS 1.3) or only outside it (RSA key exchange, CBC, finite-field DHE, TLS 1.1, a group
// the policy does not name). Every peer uses a throw-away CA made for the test.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "email/smtp_peer.hpp"
#include "http_client/services.hpp"
#include "process_support.hpp"
#include "support/loopback_listener.hpp"
#include "support/service_env.hpp"
#include "support/tls_front.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// A server context with the test certificate, narrowed by `limit`.
using Limit = std::function<void(SSL_CTX*)>;

Limit tls12_only(const char* ciphers) {
  return [ciphers](SSL_CTX* ctx) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, ciphers);
  };
}

Limit tls13_groups(const char* groups) {
  return [groups](SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx, groups);
  };
}

bool write_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A database server as far as its TLS goes: `greet` speaks the wire protocol up to the point where
// the client starts TLS (false: the client went elsewhere), then the handshake runs; after one
// that succeeded, the client's next message is answered by `refuse(agreed)`, a login error naming
// the protocol and suite agreed, which the client reports.
class TlsUpgradePeer {
 public:
  using Greet = std::function<bool(int)>;
  using Refuse = std::function<std::string(const std::string&)>;

  TlsUpgradePeer(const fs::path& dir, const Limit& limit, Greet greet, Refuse refuse)
      : greet_(std::move(greet)), refuse_(std::move(refuse)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (dir / "server.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM);
    limit(ctx_);
    listener_ = std::make_unique<ThreadedListener>([this](int fd) { serve(fd); });
  }
  ~TlsUpgradePeer() {
    listener_->stop();
    SSL_CTX_free(ctx_);
  }

  int port() const { return listener_->port(); }
  // "<protocol> <suite>" of every handshake that succeeded.
  std::vector<std::string> agreed() const {
    std::lock_guard lock(mutex_);
    return agreed_;
  }

 private:
  void serve(int fd) {
    if (!greet_(fd)) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const std::string agreed =
          std::string(SSL_get_version(ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
      {
        std::lock_guard lock(mutex_);
        agreed_.push_back(agreed);
      }
      char buffer[4096];
      if (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        const std::string answer = refuse_(agreed);
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  Greet greet_;
  Refuse refuse_;
  mutable std::mutex mutex_;
  std::vector<std::string> agreed_;
  std::unique_ptr<ThreadedListener> listener_;
};

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// PostgreSQL: the SSLRequest is answered with "S" (a GSSENCRequest before it with "N"); the login
// is refused with a FATAL ErrorResponse.
bool postgres_greet(int fd) {
  for (;;) {
    char request[8];
    if (!read_exactly(fd, request, sizeof request)) return false;
    const std::string code(request + 4, 4);
    if (code == be32(80877104)) {
      if (!write_all(fd, "N")) return false;
      continue;
    }
    return code == be32(80877103) && write_all(fd, "S");
  }
}

std::string postgres_refusal(const std::string& agreed) {
  std::string fields;
  const std::string message = "Mhandshake done: " + agreed;
  for (const std::string& field : {std::string("SFATAL"), std::string("VFATAL"),
                                   std::string("C28000"), message}) {
    fields += field;
    fields += '\0';
  }
  fields += '\0';
  return "E" + be32(static_cast<std::uint32_t>(fields.size() + 4)) + fields;
}

// MySQL: the server's greeting offers TLS; the client's SSLRequest follows; the login is refused
// with an ERR packet.
std::string mysql_packet(std::uint8_t sequence, const std::string& payload) {
  const auto n = payload.size();
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(sequence)} +
         payload;
}

bool mysql_greet(int fd) {
  // Protocol 41, TLS, secure connection, plugin authentication, multiple results.
  constexpr std::uint32_t capabilities = 0x000BAA0F;
  std::string greeting;
  greeting += '\x0a';
  greeting += std::string("5.5.5-10.11.0-fake") + '\0';
  greeting += std::string("\x01\x00\x00\x00", 4);  // connection id
  greeting += "abcdefgh";                           // first part of the scramble
  greeting += '\0';
  greeting += {static_cast<char>(capabilities & 0xff), static_cast<char>(capabilities >> 8)};
  greeting += '\x2d';                      // utf8mb4
  greeting += std::string("\x02\x00", 2);  // autocommit
  greeting += {static_cast<char>(capabilities >> 16), static_cast<char>(capabilities >> 24)};
  greeting += '\x15';  // scramble length
  greeting += std::string(10, '\0');
  greeting += std::string("ijklmnopqrst") + '\0';
  greeting += std::string("mysql_native_password") + '\0';
  if (!write_all(fd, mysql_packet(0, greeting))) return false;
  char request[4 + 32];
  return read_exactly(fd, request, sizeof request);
}

std::string mysql_refusal(const std::string& agreed) {
  return mysql_packet(3, std::string("\xff\x15\x04#28000", 9) + "handshake done: " + agreed);
}

// Whether `openssl ciphers` can name a suite from the list.
bool openssl_knows_cipher(const std::string& openssl, const std::string& list) {
  const std::string command = openssl + " ciphers '" + list + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class TlsPolicyRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = std::make_unique<TempDir>();
    made_ = make_test_certificates(certificates_->path());
    // Root certificates of an HTTP step are named by their ending.
    std::error_code ec;
    fs::copy_file(certificates_->path() / "ca.crt", certificates_->path() / "ca.pem", ec);
  }
  static void TearDownTestSuite() { certificates_.reset(); }

  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the test certificates"; }

  static fs::path certificate(const char* name) { return certificates_->path() / name; }

  // Runs the interface "run" of the configuration; its exit status.
  int run(const std::string& config, std::string& out, std::string& err,
          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const auto file = dir_.write("run.yaml", config);
    Process cli({"cli", "--config", file.string(), "--interface", "run"}, dir_.path(), env);
    const int status = cli.wait();
    out = cli.out();
    err = cli.err();
    return status;
  }

  TempDir dir_;
  static inline std::unique_ptr<TempDir> certificates_;
  static inline bool made_ = false;
};

// An HTTP step to the s_server page, which names the protocol and suite agreed.
TEST_F(TlsPolicyRun, HttpsCallsTakeOnlyThePolicysHandshakes) {
  const std::string openssl = http_client::testing::find_program("openssl");
  ASSERT_FALSE(openssl.empty());
  struct Case {
    const char* why;
    std::vector<std::string> offer;  // s_server's options
    const char* agreed;              // the page's "Cipher" line; nullptr: refused
  };
  const Case cases[] = {
      {"TLS 1.2, RSA key exchange, CBC", {"-tls1_2", "-cipher", "AES128-SHA"}, nullptr},
      {"TLS 1.2, ECDHE with CBC", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, nullptr},
      {"TLS 1.2, finite-field DHE", {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, nullptr},
      {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, nullptr},
      {"TLS 1.3 over P-521 alone", {"-tls1_3", "-groups", "P-521"}, nullptr},
      {"TLS 1.2, ECDHE-RSA with AES-128-GCM",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2, ECDHE-RSA with ChaCha20-Poly1305",
       {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS 1.3", {"-tls1_3"}, "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3 over P-384 alone", {"-tls1_3", "-groups", "P-384"}, "TLS_AES_256_GCM_SHA384"},
  };
  for (const auto& c : cases) {
    // A refused suite this OpenSSL build no longer has at all cannot be offered, and so cannot be
    // taken either (some builds leave out finite-field DHE).
    const auto named = std::find(c.offer.begin(), c.offer.end(), "-cipher");
    if (!c.agreed && named != c.offer.end() && !openssl_knows_cipher(openssl, *std::next(named))) {
      std::cout << c.why << ": not offered, this OpenSSL lacks the suite\n";
      continue;
    }
    int port = 0;
    const auto peer = http_client::testing::start_on_free_port(
        [&](int free) {
          std::vector<std::string> args{openssl, "s_server", "-accept",
                                        "127.0.0.1:" + std::to_string(free), "-cert",
                                        certificate("server.crt").string(), "-key",
                                        certificate("server.key").string(), "-www", "-quiet"};
          args.insert(args.end(), c.offer.begin(), c.offer.end());
          return args;
        },
        port);
    ASSERT_TRUE(peer) << c.why;
    std::string out, err;
    const int status = run("name: call\ninterfaces:\n  run:\n    actions:\n      - name: Call\n"
                           "        hide_metrics: true\n        http:\n"
                           "          url: https://127.0.0.1:" + std::to_string(port) +
                           "/\n          root_certificates: [" +
                           certificate("ca.pem").string() + "]\n",
                           out, err);
    if (c.agreed) {
      EXPECT_EQ(status, 0) << c.why << "\n" << out << err;
      EXPECT_NE(out.find(std::string("Cipher    : ") + c.agreed), std::string::npos)
          << c.why << "\n" << out;
    } else {
      EXPECT_EQ(status, 1) << c.why << "\n" << out;
      EXPECT_NE(out.find("SSL routines"), std::string::npos) << c.why << "\n" << out;
    }
  }
}

// An e-mail step over STARTTLS: the peer that offers only TLS 1.2 with AES128-SHA gets nothing.
TEST_F(TlsPolicyRun, MailGoesOnlyOverThePolicysTls) {
  REQUIRE_SERVICE_ENV(smtp_dir, "CORVANE_TEST_SMTP_DIR", "smtp.sh");
  email::testing::SmtpPeer peer;
  peer.dir = smtp_dir;
  peer.user = *service_env("CORVANE_TEST_SMTP_USER");
  peer.pass = *service_env("CORVANE_TEST_SMTP_PASS");
  peer.starttls = std::stoi(*service_env("CORVANE_TEST_SMTP_STARTTLS_PORT"));
  peer.weak = std::stoi(*service_env("CORVANE_TEST_SMTP_WEAK_PORT"));
  // The program trusts the peer's CA as its default roots.
  const std::vector<std::pair<std::string, std::string>> trust{
      {"SSL_CERT_FILE", *service_env("CORVANE_TEST_SMTP_CA")}};
  struct Case {
    const char* why;
    int port;
    bool delivered;
  };
  const Case cases[] = {
      {"STARTTLS to TLS 1.2 with AES128-SHA only", peer.weak, false},
      {"STARTTLS to the peer's default TLS", peer.starttls, true},
  };
  for (const auto& c : cases) {
    const auto to = email::testing::unique_address("policy");
    std::string out, err;
    const int status = run("name: mail\ninterfaces:\n  run:\n    actions:\n      - name: Send\n"
                           "        hide_metrics: true\n        email:\n"
                           "          from: sender@corvane.test\n          to: " + to + "\n"
                           "          subject: policy\n          text: hello\n"
                           "          smtp: {server: 127.0.0.1, port: " + std::to_string(c.port) +
                           ", user: " + peer.user + ", pass: " + peer.pass + "}\n",
                           out, err, trust);
    EXPECT_EQ(peer.delivered(to).size(), c.delivered ? 1u : 0u) << c.why << "\n" << out;
    if (c.delivered) {
      EXPECT_EQ(status, 0) << c.why << "\n" << out << err;
    } else {
      EXPECT_EQ(status, 1) << c.why << "\n" << out;
      EXPECT_NE(out.find("Could not send email: TLS error: "), std::string::npos) << c.why << out;
    }
  }
}

// A database entry whose server offers TLS inside or outside the policy: the PostgreSQL client
// takes its suites and groups from the process's default, the MySQL client its suites from its
// own settings.
TEST_F(TlsPolicyRun, DatabaseClientsTakeOnlyThePolicysHandshakes) {
  struct Family {
    const char* driver;
    const char* url;  // {port} stands for the peer's port
    TlsUpgradePeer::Greet greet;
    TlsUpgradePeer::Refuse refuse;
  };
  const Family families[] = {
      {"postgres", "postgres://u:p@127.0.0.1:{port}/db?sslmode=require", postgres_greet,
       postgres_refusal},
      {"mysql", "mysql://u:p@127.0.0.1:{port}/db?require_ssl=true&verify_ca=false", mysql_greet,
       mysql_refusal},
  };
  struct Offer {
    const char* why;
    Limit limit;
    const char* agreed;  // nullptr: no handshake succeeds
  };
  const Offer offers[] = {
      {"TLS 1.2, RSA key exchange, CBC", tls12_only("AES128-SHA"), nullptr},
      {"TLS 1.2, ECDHE with CBC", tls12_only("ECDHE-RSA-AES128-SHA256"), nullptr},
      {"TLS 1.3 over P-521 alone", tls13_groups("P-521"), nullptr},
      {"TLS 1.2, ECDHE-RSA with AES-128-GCM", tls12_only("ECDHE-RSA-AES128-GCM-SHA256"),
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.3 over P-384 alone", tls13_groups("P-384"), "TLSv1.3 TLS_AES_256_GCM_SHA384"},
  };
  for (const auto& family : families) {
    for (const auto& offer : offers) {
      const std::string why = std::string(family.driver) + ": " + offer.why;
      TlsUpgradePeer server(certificates_->path(), offer.limit, family.greet, family.refuse);
      std::string url = family.url;
      url.replace(url.find("{port}"), 6, std::to_string(server.port()));
      std::string out, err;
      run(std::string("name: db\nglobal:\n  databases:\n    main:\n      driver: ") +
              family.driver + "\n      conn_string: \"" + url +
              "\"\ninterfaces:\n  run:\n    actions:\n      - name: Query\n"
              "        hide_metrics: true\n        database: main\n        query: SELECT 1\n",
          out, err);
      const auto agreed = server.agreed();
      if (!offer.agreed) {
        EXPECT_TRUE(agreed.empty()) << why << ": " << agreed.front();
        EXPECT_NE(err.find(std::string(family.driver) + " connect failed: "), std::string::npos)
            << why << "\n" << err;
        continue;
      }
      ASSERT_FALSE(agreed.empty()) << why << "\n" << err;
      for (const auto& a : agreed) EXPECT_EQ(a, offer.agreed) << why;
      EXPECT_NE(err.find(std::string("handshake done: ") + offer.agreed), std::string::npos)
          << why << "\n" << err;
    }
  }
}

// The real servers of the suite, whose TLS is their defaults: the connection is TLS 1.3.
TEST_F(TlsPolicyRun, RealDatabaseServersStillConnectOverTls) {
  REQUIRE_SERVICE_ENV(pg_url, "CORVANE_TEST_PG_URL", "postgres.sh");
  REQUIRE_SERVICE_ENV(mysql_url, "CORVANE_TEST_MYSQL_URL", "mariadb.sh");
  struct Case {
    const char* driver;
    std::string url;
    const char* query;
    const char* answer;
  };
  const Case cases[] = {
      {"postgres", pg_url + "?sslmode=require",
       "SELECT version AS v, cipher AS c FROM pg_stat_ssl WHERE pid = pg_backend_pid()",
       R"([{"v":"TLSv1.3","c":"TLS_AES_256_GCM_SHA384"}])"},
      {"mysql", mysql_url + "?require_ssl=true&verify_ca=false",
       "SHOW SESSION STATUS WHERE Variable_name IN ('Ssl_version', 'Ssl_cipher')",
       R"([{"Variable_name":"Ssl_cipher","Value":"TLS_AES_256_GCM_SHA384"},)"
       R"({"Variable_name":"Ssl_version","Value":"TLSv1.3"}])"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    const int status =
        run(std::string("name: db\nglobal:\n  databases:\n    main:\n      driver: ") +
                c.driver + "\n      conn_string: \"" + c.url +
                "\"\ninterfaces:\n  run:\n    actions:\n      - name: Query\n"
                "        hide_metrics: true\n        database: main\n        query: \"" +
                c.query + "\"\n",
            out, err);
    EXPECT_EQ(status, 0) << c.driver << "\n" << err;
    EXPECT_EQ(out, std::string(R"({"data":{"Query":{"data":)") + c.answer + "}}}\n") << c.driver;
  }
}

// A MySQL server that offers no TLS at all and takes any login: a client that asked for TLS
// fails to connect and never sends it a statement.
TEST_F(TlsPolicyRun, MysqlClientAskingForTlsNeverTalksInTheClear) {
  std::atomic<bool> queried{false};
  ThreadedListener server([&](int fd) {
    // As mysql_greet, without the TLS capability (0x0800).
    constexpr std::uint32_t capabilities = 0x000BA20F;
    std::string greeting;
    greeting += '\x0a';
    greeting += std::string("5.5.5-10.11.0-fake") + '\0';
    greeting += std::string("\x01\x00\x00\x00", 4);
    greeting += "abcdefgh";
    greeting += '\0';
    greeting += {static_cast<char>(capabilities & 0xff), static_cast<char>(capabilities >> 8)};
    greeting += '\x2d';
    greeting += std::string("\x02\x00", 2);
    greeting += {static_cast<char>(capabilities >> 16), static_cast<char>(capabilities >> 24)};
    greeting += '\x15';
    greeting += std::string(10, '\0');
    greeting += std::string("ijklmnopqrst") + '\0';
    greeting += std::string("mysql_native_password") + '\0';
    if (!write_all(fd, mysql_packet(0, greeting))) return;
    char header[4];
    if (!read_exactly(fd, header, 4)) return;
    std::string login(static_cast<unsigned char>(header[0]) |
                          (static_cast<unsigned char>(header[1]) << 8) |
                          (static_cast<unsigned char>(header[2]) << 16),
                      '\0');
    if (!read_exactly(fd, login.data(), login.size())) return;
    if (!write_all(fd, mysql_packet(2, std::string("\x00\x00\x00\x02\x00\x00\x00", 7)))) return;
    // Whatever comes next: a query (command 3) must not.
    while (read_exactly(fd, header, 4)) {
      std::string body(static_cast<unsigned char>(header[0]), '\0');
      if (!read_exactly(fd, body.data(), body.size())) return;
      if (!body.empty() && body[0] == '\x03') queried = true;
    }
  });
  std::string out, err;
  const int status = run(
      "name: db\nglobal:\n  databases:\n    main:\n      driver: mysql\n      conn_string: "
      "\"mysql://u:p@127.0.0.1:" + std::to_string(server.port()) +
          "/db?require_ssl=true&verify_ca=false\"\ninterfaces:\n  run:\n    actions:\n"
          "      - name: Query\n        hide_metrics: true\n        database: main\n"
          "        query: SELECT 1\n",
      out, err);
  server.stop();
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(err.find("mysql connect failed: the server did not take TLS"), std::string::npos)
      << err;
  EXPECT_FALSE(queried);
}

}  // namespace
}  // namespace corvane::testing
