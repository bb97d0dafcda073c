#pragma once
// AES-256-GCM sealing for test fixtures: produces stored values in the Base64 layout that
// decrypt_stored_value reads.

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "core/base64.hpp"

namespace corvane::template_sources::testing {

struct Sealed {
  std::string data;  // Base64 of the ciphertext
  std::string tag;   // Base64 of the 16-byte tag
};

// key and nonce are raw bytes (32 and 12).
inline Sealed gcm_seal(const std::string& key, const std::string& nonce, const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(plain.size() + 16, '\0');
  std::string tag(16, '\0');
  int n = 0;
  int m = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce));
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(plain),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  out.resize(static_cast<std::size_t>(n + m));
  return {base64::encode(out), base64::encode(tag)};
}

}  // namespace corvane::template_sources::testing
