// TLS options against openssl s_server on loopback: extra trust anchors (PEM and DER), turning
// checks off, and a client identity for a server that demands one.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "run_support.hpp"
#include "services.hpp"

namespace corvane::http_client {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs the HTTP client against a local openssl s_server using certificates made once for the whole
// suite: a self-signed CA, plus a server and a client certificate it signs. SetUpTestSuite leaves
// its results in static members, and SetUp checks them before each test, so a test body can rely
// on the files being there. Each test then starts its own server through serve, which reports the
// chosen port, and varies the TLS options of the request to see which handshakes succeed.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openssl_ = find_program("openssl");
    if (openssl_.empty()) return;
    dir_ = std::make_unique<TempDir>("tls");
    auto p = [](const char* name) { return (*dir_ / name).string(); };
    // The URLs name the server by address, so its certificate needs an IP alternative name; the
    // subject "/CN=server" would not match 127.0.0.1. The temporary stream closes at the end of
    // the statement, so the text is on disk before openssl reads it.
    std::ofstream(p("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(p("client.ext")) << "extendedKeyUsage=clientAuth\n";
    const std::string days = "2";
    // `-nodes` leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
    ok_ = run_command({openssl_, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       p("ca.key"), "-out", p("ca.pem"), "-subj", "/CN=corvane test ca", "-days",
                       days}) == 0;
    for (std::string who : {"server", "client"}) {
      // `ok_` comes first in the chain, so after one failed command the later ones are not run and
      // the failure is kept.
      ok_ = ok_ &&
            run_command({openssl_, "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         p((who + ".key").c_str()), "-out", p((who + ".csr").c_str()), "-subj",
                         "/CN=" + who}) == 0 &&
            run_command({openssl_, "x509", "-req", "-in", p((who + ".csr").c_str()), "-CA",
                         p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial", "-out",
                         p((who + ".pem").c_str()), "-days", days, "-extfile",
                         p(who == "server" ? "san.ext" : "client.ext")}) == 0;
    }
    ok_ = ok_ && run_command({openssl_, "x509", "-in", p("ca.pem"), "-outform", "DER", "-out",
                              p("ca.der")}) == 0;
    // The identity file: certificate and key in one PEM file.
    std::ofstream identity(p("identity.pem"));
    // Runs even after a failed command; SetUp then stops each test on `ok_` before the file is
    // used.
    identity << std::ifstream(p("client.pem")).rdbuf() << std::ifstream(p("client.key")).rdbuf();
  }

  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    // Must come before the check of `ok_`: without openssl the suite setup returns early with
    // `ok_` still false, which would read as a failure to create certificates.
    if (openssl_.empty()) {
      if (services_required()) FAIL() << "openssl is required";
      GTEST_SKIP() << "openssl not installed: TLS tests skipped";
    }
    ASSERT_TRUE(ok_) << "creating the test certificates failed";
  }

  // An s_server that answers one HTTP page per connection; `demand` requires a client
  // certificate signed by the test CA.
  std::unique_ptr<ChildProcess> serve(bool demand, int& port) {
    // The arguments are built inside the callback because the port is known only when it is
    // called.
    return start_on_free_port(
        [&](int free) {
          std::vector<std::string> args{openssl_,  "s_server",
                                        "-accept", "127.0.0.1:" + std::to_string(free),
                                        "-cert",   (*dir_ / "server.pem").string(),
                                        "-key",    (*dir_ / "server.key").string(),
                                        "-www",    "-quiet"};
          if (demand) {
            // With a capital V, s_server makes the client certificate mandatory, where `-verify`
            // would merely ask for one. The 1 is the allowed chain depth.
            args.insert(args.end(), {"-Verify", "1", "-CAfile", (*dir_ / "ca.pem").string()});
          }
          return args;
        },
        port);
  }

  static inline std::string openssl_;
  static inline std::unique_ptr<TempDir> dir_;
  static inline bool ok_ = false;
};

TEST_F(TlsTest, ExtraRootsAndUncheckedCertificates) {
  int port = 0;
  auto server = serve(false, port);
  ASSERT_TRUE(server);
  const auto url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto plain = call(get(url));
  ASSERT_FALSE(plain);  // the test CA is not among the platform's roots
  EXPECT_EQ(plain.error().kind, FailureClass::Other);

  for (const char* root : {"ca.pem", "ca.der"}) {
    auto r = get(url);
    // Each pass trusts the same CA from a different encoding, so a failure in one pass points to
    // the reading of that format.
    r.root_certificates = std::vector<std::string>{(*dir_ / root).string()};
    auto out = call(r);
    ASSERT_TRUE(out) << root << ": " << out.error().message;
    EXPECT_EQ(out->at("status").as_int64(), 200);
  }
  auto r = get(url);
  // No root is given here, so the call succeeds only because the check is off.
  r.accept_invalid_certs = true;
  ASSERT_TRUE(call(r));

  auto missing = get(url);
  missing.root_certificates = std::vector<std::string>{(*dir_ / "absent.pem").string()};
  EXPECT_EQ(call(missing).error().message, "No such file or directory");
}

TEST_F(TlsTest, ClientIdentityForAServerThatDemandsOne) {
  int port = 0;
  auto server = serve(true, port);
  ASSERT_TRUE(server);
  auto r = get("https://127.0.0.1:" + std::to_string(port) + "/");
  r.root_certificates = std::vector<std::string>{(*dir_ / "ca.pem").string()};
  EXPECT_FALSE(call(r));  // no identity: the handshake is refused
  // `ca` carries the client's own certificate and key, not a trust anchor; the anchor stays in
  // `root_certificates`, so the identity is the one change since the refused call.
  r.ca = (*dir_ / "identity.pem").string();
  auto out = call(r);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->at("status").as_int64(), 200);

  // A file with a certificate but no key is no identity.
  auto cert_only = r;
  cert_only.ca = (*dir_ / "client.pem").string();
  EXPECT_EQ(call(cert_only).error().message, "builder error");
}

}  // namespace
}  // namespace corvane::http_client
