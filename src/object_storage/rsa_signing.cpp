/*
 * Signs messages through OpenSSL with an RSA key given as PEM text, and builds signed compact
 * tokens on top of that. The token builder joins the encoded header and claims, passes that text
 * to the signer and hands on its error unchanged. The key is parsed anew for each signature and
 * nothing is kept between calls.
 */
#include "object_storage/rsa_signing.hpp"

#include <memory>

#include <boost/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/base64.hpp"

namespace corvane::object_storage {

namespace {

// These deleters let unique_ptr release the OpenSSL handles on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

constexpr std::string_view kNotRsa = "the private key is not an RSA private key in PEM form";

}  // namespace

std::expected<std::string, std::string> rsa_sha256_sign(std::string_view pem,
                                                         std::string_view message) {
  // The BIO reads the caller's bytes in place, so `pem` must stay valid until the key has been
  // read.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // OpenSSL's queue may hold details of the key text; none of it is reported.
  ERR_clear_error();
  // Covers unreadable text as well as a readable key of another kind, such as an elliptic-curve
  // one.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(std::string(kNotRsa));
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest size the signature may
  // need.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("signing failed"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("signing failed"));
  }
  // The second call stored the real length, which may be below the reported maximum.
  signature.resize(length);
  return signature;
}

std::expected<std::string, std::string> rs256_jws(const boost::json::object& header,
                                                  const boost::json::object& claims,
                                                  std::string_view pem) {
  // The very text that is signed is also sent, so the JSON is serialised only once.
  const std::string input = base64::encode(boost::json::serialize(header), base64::url_safe_no_pad) +
                            "." +
                            base64::encode(boost::json::serialize(claims), base64::url_safe_no_pad);
  auto signature = rsa_sha256_sign(pem, input);
  if (!signature) return std::unexpected(signature.error());
  return input + "." + base64::encode(*signature, base64::url_safe_no_pad);
}

}  // namespace corvane::object_storage
