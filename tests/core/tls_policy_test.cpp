// The TLS policy on contexts of our own, as a client and as a server, and as the process default
// that contexts made by libraries start from: handshakes between two ends in memory, one end under
// the policy, the other offering one thing.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>

#include "core/tls_policy.hpp"

namespace corvane::tls {
namespace {

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Limit = std::function<void(SSL_CTX*)>;

// A self-signed RSA certificate, made once: the suites under test authenticate with RSA.
struct Identity {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  Identity() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
  }
};

const Identity& identity() {
  static const Identity* made = new Identity;
  return *made;
}

Context client_context(const Limit& limit) {
  Context ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  limit(ctx.get());
  return ctx;
}

Context server_context(const Limit& limit) {
  Context ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), identity().cert);
  SSL_CTX_use_PrivateKey(ctx.get(), identity().key);
  limit(ctx.get());
  return ctx;
}

// Runs the handshake over a pair of memory pipes: "<protocol> <suite>", or "refused".
std::string handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client, client_end, client_end);
  SSL_set_bio(server, server_end, server_end);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false, server_done = false, failed = false;
  for (int round = 0; round < 50 && !(client_done && server_done) && !failed; ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else if (const int e = SSL_get_error(ssl, r);
                 e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
      }
    }
  }
  std::string out = "refused";
  if (client_done && server_done) {
    out = std::string(SSL_get_version(client)) + " " +
          SSL_CIPHER_get_name(SSL_get_current_cipher(client));
  }
  SSL_free(client);
  SSL_free(server);
  ERR_clear_error();
  return out;
}

void under_policy(SSL_CTX* ctx) { ASSERT_TRUE(apply_to_context(ctx)); }

Limit tls12_only(const char* ciphers) {
  return [ciphers](SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, ciphers);
    SSL_CTX_set_dh_auto(ctx, 1);  // a server can then offer DHE
  };
}

Limit tls13_only(const char* suites, const char* groups) {
  return [suites, groups](SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, suites);
    SSL_CTX_set1_groups_list(ctx, groups);
  };
}

Limit tls11_only() {
  return [](SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
  };
}

struct Offer {
  const char* why;
  Limit other;
  const char* agreed;  // "refused" when no handshake may succeed
};

const Offer kOffers[] = {
    {"TLS 1.2, RSA key exchange, CBC", tls12_only("AES128-SHA"), "refused"},
    {"TLS 1.2, ECDHE with CBC", tls12_only("ECDHE-RSA-AES128-SHA256"), "refused"},
    {"TLS 1.2, finite-field DHE", tls12_only("DHE-RSA-AES128-GCM-SHA256"), "refused"},
    {"TLS 1.1", tls11_only(), "refused"},
    {"TLS 1.3, a suite the policy leaves out", tls13_only("TLS_AES_128_CCM_SHA256", "X25519"),
     "refused"},
    {"TLS 1.3 over P-521 alone", tls13_only("TLS_AES_128_GCM_SHA256", "P-521"), "refused"},
    {"TLS 1.2, ECDHE-RSA with AES-256-GCM", tls12_only("ECDHE-RSA-AES256-GCM-SHA384"),
     "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS 1.2, ECDHE-RSA with ChaCha20-Poly1305", tls12_only("ECDHE-RSA-CHACHA20-POLY1305"),
     "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS 1.3 over P-256 alone", tls13_only("TLS_AES_128_GCM_SHA256", "P-256"),
     "TLSv1.3 TLS_AES_128_GCM_SHA256"},
    {"TLS 1.3 over P-384 alone", tls13_only("TLS_CHACHA20_POLY1305_SHA256", "P-384"),
     "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256"},
};

TEST(TlsPolicy, ClientContextsTakeOnlyThePolicysHandshakes) {
  for (const auto& offer : kOffers) {
    auto client = client_context(under_policy);
    auto server = server_context(offer.other);
    EXPECT_EQ(handshake(client.get(), server.get()), offer.agreed) << offer.why;
  }
}

// A listener under the policy refuses a client that offers only what the policy leaves out.
TEST(TlsPolicy, ServerContextsTakeOnlyThePolicysHandshakes) {
  for (const auto& offer : kOffers) {
    auto client = client_context(offer.other);
    auto server = server_context(under_policy);
    EXPECT_EQ(handshake(client.get(), server.get()), offer.agreed) << offer.why;
  }
}

// Contexts made afterwards the way libraries make theirs (nothing set on them) start from the
// policy. Last in this file: the default stays for the rest of the process.
TEST(TlsPolicy, InstalledPolicyIsTheDefaultOfNewContexts) {
  auto before = client_context([](SSL_CTX*) {});
  auto weak = server_context(tls12_only("AES128-SHA"));
  ASSERT_EQ(handshake(before.get(), weak.get()), "TLSv1.2 AES128-SHA");

  ASSERT_TRUE(install_process_policy());
  ASSERT_TRUE(install_process_policy());  // a second call changes nothing and succeeds
  for (const auto& offer : kOffers) {
    auto client = client_context([](SSL_CTX*) {});
    auto server = server_context(offer.other);
    EXPECT_EQ(handshake(client.get(), server.get()), offer.agreed) << offer.why;
  }
  // A context made before keeps what it had.
  EXPECT_EQ(handshake(before.get(), weak.get()), "TLSv1.2 AES128-SHA");
}

}  // namespace
}  // namespace corvane::tls
