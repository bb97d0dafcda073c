/*
 * Key pairs are generated through the openssl command line, written to a temporary directory, and
 * the private half is loaded back as an OpenSSL handle. That handle serves both sides of a
 * verification: signing a compact token, and deriving the JWK a verifier selects by its kid. For
 * JWKS tests the JWKs are serialized into the answer of the loopback server, whose address the
 * code under test then fetches. The handles are raw pointers, so the code that makes a key also
 * has to free it. OpenSSL calls after key loading are mostly unchecked, so callers must pass a key
 * that fits the algorithm.
 */
#pragma once
// Test keys made with `openssl genpkey` at run time, tokens signed with them, their JWKs, and a
// loopback HTTP server that serves one canned answer and counts the requests it gets.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "support/loopback_server.hpp"

namespace corvane::assertions::testing {

// A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// JWS and JWK fields use the URL-safe alphabet without `=` padding.
inline std::string b64url(std::string_view bytes) {
  return base64::encode(bytes, base64::url_safe_no_pad);
}

// Copying a TestKey copies the pointer, not the key, so `EVP_PKEY_free` must be called once among
// the copies.
struct TestKey {
  std::string private_pem;
  std::string public_pem;
  EVP_PKEY* pkey = nullptr;  // the private key, kept for the test run
};

// genpkey arguments: "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-algorithm ED25519", ...
inline TestKey make_key(const std::string& genpkey_args, const std::string& name) {
  // The process id keeps test processes running side by side from overwriting each other's keys.
  // Within one process, `name` has to be unique.
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvane-jwt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto priv = dir / (name + ".pem");
  const auto pub = dir / (name + ".pub.pem");
  const std::string gen =
      "openssl genpkey " + genpkey_args + " -out " + priv.string() + " 2>/dev/null";
  const std::string out =
      "openssl pkey -in " + priv.string() + " -pubout -out " + pub.string() + " 2>/dev/null";
  // The public half is extracted only when generation succeeded, because `||` stops at the first
  // failure.
  if (std::system(gen.c_str()) != 0 || std::system(out.c_str()) != 0) {
    throw std::runtime_error("openssl genpkey failed for " + name);
  }
  TestKey key{slurp(priv), slurp(pub), nullptr};
  // The BIO reads the string's memory without copying it, so `private_pem` must stay unchanged
  // until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(key.private_pem.data(), static_cast<int>(key.private_pem.size()));
  key.pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key.pkey) throw std::runtime_error("cannot read " + name);
  return key;
}

// Signs header.claims with the algorithm; `key` null for the HS algorithms (then `secret`).
inline std::string sign_token(const std::string& alg, const boost::json::object& claims,
                              EVP_PKEY* key, const std::string& secret = {},
                              const std::string& kid = {}) {
  boost::json::object header{{"alg", alg}, {"typ", "JWT"}};
  if (!kid.empty()) header["kid"] = kid;
  // The signature covers exactly these bytes, and the same string goes into the token; serializing
  // the JSON a second time could break that match.
  const std::string input = b64url(json::to_text(header)) + "." + b64url(json::to_text(claims));
  const EVP_MD* md = nullptr;
  // The digest follows the last three digits of the name. EdDSA matches none and keeps the null
  // digest that Ed25519 signing requires.
  if (alg.ends_with("256")) md = EVP_sha256();
  if (alg.ends_with("384")) md = EVP_sha384();
  if (alg.ends_with("512")) md = EVP_sha512();
  std::string signature;
  if (alg.starts_with("HS")) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &n);
    signature.assign(reinterpret_cast<char*>(out), n);
  } else {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, alg == "EdDSA" ? nullptr : md, nullptr, key);
    // RSA signs with PKCS#1 v1.5 padding by default, which is what RS* needs. PS* needs PSS, with
    // a salt as long as the digest.
    if (alg.starts_with("PS")) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    std::size_t length = 0;
    // The first call only reports the largest possible size. The second gives the real one, which
    // can be smaller for DER-encoded ECDSA, so the string is cut afterwards.
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    signature.resize(length);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    if (alg.starts_with("ES")) {
      // DER to the raw r || s form of JWS.
      const std::size_t width = alg == "ES256" ? 32 : 48;
      const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
      // Both numbers are padded with zeros on the left to the curve's width. Without that, an r
      // with a leading zero byte would come out short and shift s.
      std::string raw(2 * width, '\0');
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()),
                   static_cast<int>(width));
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data() + width),
                   static_cast<int>(width));
      ECDSA_SIG_free(sig);
      signature = raw;
    }
  }
  return input + "." + b64url(signature);
}

// Gives the big-endian bytes without leading zeros, as a JWK expects: the exponent 65537 becomes
// 01 00 01, or `AQAB`. The number is allocated by the getter and freed here.
inline std::string bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// The public JWK of a key.
inline boost::json::object public_jwk(EVP_PKEY* key, const std::string& kid) {
  boost::json::object jwk{{"kid", kid}};
  if (EVP_PKEY_is_a(key, "RSA")) {
    jwk["kty"] = "RSA";
    jwk["n"] = b64url(bn_param(key, OSSL_PKEY_PARAM_RSA_N));
    jwk["e"] = b64url(bn_param(key, OSSL_PKEY_PARAM_RSA_E));
  } else if (EVP_PKEY_is_a(key, "EC")) {
    unsigned char point[200];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    // An uncompressed point is one marker byte, then x and y: 65 bytes give a width of 32, and 97
    // give 48.
    const std::size_t width = (length - 1) / 2;
    jwk["kty"] = "EC";
    jwk["crv"] = width == 32 ? "P-256" : "P-384";
    jwk["x"] = b64url(std::string(reinterpret_cast<char*>(point + 1), width));
    jwk["y"] = b64url(std::string(reinterpret_cast<char*>(point + 1 + width), width));
  } else {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &length);
    jwk["kty"] = "OKP";
    jwk["crv"] = "Ed25519";
    jwk["x"] = b64url(std::string(reinterpret_cast<char*>(raw), length));
  }
  // This names no algorithm. The JWKS tests still expect such keys to verify, so a verifier cannot
  // depend on this field.
  jwk["alg"] = "ignored";
  return jwk;
}

// One-answer HTTP server on 127.0.0.1 that counts the requests it serves.
class LoopbackServer {
 public:
  LoopbackServer()
      : server_([this](const corvane::testing::SeenRequest&, corvane::testing::Connection& c) {
          // Counting comes before sending, so a client that has its answer is already included in
          // `requests()`.
          ++requests_;
          std::string response;
          {
            // The lock covers only building the text; the send happens after it is released, so a
            // slow client does not block `answer`.
            std::lock_guard lock(mutex_);
            response = "HTTP/1.1 " + status_ +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
          }
          c.send(response);
          c.close_after = true;
        }) {}

  // Status and body change under one lock, so a response cannot pair the old status with the new
  // body.
  void answer(std::string status_line, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status_line);
    body_ = std::move(body);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  int requests() const { return requests_; }

 private:
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string status_ = "200 OK";
  std::string body_ = "{}";
  // Last, so that its threads stop before the members they use go.
  corvane::testing::FakeServer server_;
};

}  // namespace corvane::assertions::testing
