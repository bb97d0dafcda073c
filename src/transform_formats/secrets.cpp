// The bcrypt, generate_password, generate_bytes, encrypt_value and decrypt_value kinds.

#include <crypt.h>

#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json/value.hpp>

#include "config/types/bcrypt_transform.hpp"
#include "config/types/encrypt_value.hpp"
#include "config/types/generate_bytes.hpp"
#include "config/types/transform_password_gen.hpp"
#include "core/base64.hpp"
#include "core/unicode_text.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::transform_formats {

namespace {

// OpenSSL's generator is a CSPRNG seeded from the operating system, with per-thread state.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A count of 0 gives an empty string without calling the generator. A failed draw throws,
  // because the string still holds zero bytes at that point and a caller would take them for
  // random data.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the random source failed");
  }
  return out;
}

// Uniform in [0, n) by rejection of the biased top of the 32-bit range.
std::uint32_t random_below(std::uint32_t n) {
  // n must not be 0, since the remainder divides by it. For n = 10, UINT32_MAX % 10 is 5, so the
  // limit is 4294967290 and the six values from there up are drawn again; below the limit each
  // remainder comes up equally often.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
  while (true) {
    std::uint32_t v = 0;
    std::string b = random_bytes(sizeof v);
    std::memcpy(&v, b.data(), sizeof v);
    if (v < limit) return v % n;
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// The salt is drawn anew on each call, so hashing one password twice gives two different texts; a
// stored hash is checked with bcrypt_verify, not by hashing again and comparing. The cost is an
// exponent: 12 means 4096 rounds, and each step up doubles the work.
std::expected<std::string, std::string> bcrypt_hash(std::string_view password, std::uint32_t cost) {
  if (cost < 4 || cost > 31) {
    return std::unexpected("Cost needs to be between 4 and 31, got " + std::to_string(cost));
  }
  // bcrypt reads at most 72 bytes (the terminating zero included in the count).
  std::string phrase(password.substr(0, 72));
  std::string salt = random_bytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Writes prefix, cost and encoded salt into `setting` as one text, from which crypt_r then takes
  // the algorithm, the cost and the salt.
  if (!crypt_gensalt_rn("$2b$", cost, salt.data(), static_cast<int>(salt.size()), setting,
                        sizeof setting)) {
    return std::unexpected(std::string("bcrypt failed to make a salt"));
  }
  // crypt_r needs this work area zeroed before its first use. Being local, it also keeps
  // concurrent calls from sharing state.
  crypt_data work{};
  const char* hashed = crypt_r(phrase.c_str(), setting, &work);
  // Failure can show as a null pointer or as a text starting with '*', so both are tested. The
  // result points into `work`, which is why it is copied into a string before returning.
  if (!hashed || hashed[0] == '*') return std::unexpected(std::string("bcrypt failed"));
  return std::string(hashed);
}

// Passes the whole stored hash as the setting: crypt_r reads the cost and salt at its front and
// ignores the rest, so the right password reproduces the same text. The password is cut at 72
// bytes exactly as bcrypt_hash does.
bool bcrypt_verify(std::string_view password, std::string_view hash) {
  std::string phrase(password.substr(0, 72));
  std::string setting(hash);
  crypt_data work{};
  const char* again = crypt_r(phrase.c_str(), setting.c_str(), &work);
  // The lengths must match first, because CRYPTO_memcmp reads hash.size() bytes from both sides.
  // Its running time does not depend on where the texts differ.
  return again && again[0] != '*' && std::strlen(again) == hash.size() &&
         CRYPTO_memcmp(again, hash.data(), hash.size()) == 0;
}

std::expected<SealedValue, std::string> aes_gcm_seal(std::string_view key_b64,
                                                     std::string_view plaintext,
                                                     std::string_view nonce_b64) {
  const std::string failure = "encrypt_value failed: encryption error";
  auto key = base64::decode(key_b64, base64::standard);
  auto nonce = base64::decode(nonce_b64, base64::standard);
  if (!key || !nonce || key->size() != 32 || nonce->size() != 12) {
    return std::unexpected(failure);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM adds no padding, so the ciphertext is as long as the plaintext: 5 bytes in, 5 bytes out,
  // and an empty text gives an empty ciphertext with a tag.
  std::string cipher(plaintext.size(), '\0');
  std::string tag(16, '\0');
  int len = 0;
  int final_len = 0;
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The tag can be fetched only after the final step has closed the computation.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    return std::unexpected(failure);
  }
  return SealedValue{base64::encode(cipher), base64::encode(*nonce), base64::encode(tag)};
}

std::expected<std::string, std::string> aes_gcm_open(std::string_view key_b64,
                                                     std::string_view cipher_b64,
                                                     std::string_view nonce_b64,
                                                     std::string_view tag_b64) {
  auto key = base64::decode(key_b64, base64::standard);
  auto cipher = base64::decode(cipher_b64, base64::standard);
  auto nonce = base64::decode(nonce_b64, base64::standard);
  auto tag = base64::decode(tag_b64, base64::standard);
  // The order of these checks decides which name is reported: when nonce and key both have a wrong
  // length, the answer is NonceError.
  if (!key || !cipher || !nonce || !tag) return std::unexpected(std::string("Base64DecodeError"));
  if (nonce->size() != 12) return std::unexpected(std::string("NonceError"));
  if (key->size() != 32) return std::unexpected(std::string("KeyError"));
  // The message is ciphertext followed by the tag; the tag takes the last 16 bytes of it.
  std::string sealed = *cipher + *tag;
  // Needed before the split below, where size() - 16 would wrap around on a shorter message. A
  // 20-byte ciphertext with a 16-byte tag makes 36 bytes, split again into 20 and 16.
  if (sealed.size() < 16) return std::unexpected(std::string("DecryptionError"));
  std::string body = sealed.substr(0, sealed.size() - 16);
  std::string mac = sealed.substr(sealed.size() - 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(body.size(), '\0');
  int len = 0;
  int final_len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The expected tag has to be set before EVP_DecryptFinal_ex, the call that compares it. Until
  // that call succeeds `plain` holds unauthenticated bytes, so a failure at any step returns the
  // error and drops them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, mac.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) != 1) {
    return std::unexpected(std::string("DecryptionError"));
  }
  if (!text::is_valid_utf8(plain)) {
    // Walks the valid sequences again just to find where they stop: for the bytes 'a', 'b', 0xFF
    // the loop ends with i = 2, the index put into the message.
    std::size_t i = 0;
    while (i < plain.size()) {
      auto cp = text::decode_utf8_at(plain, i);
      if (!cp) break;
      i += cp->length;
    }
    return std::unexpected("Utf8Error: invalid utf-8 sequence from index " + std::to_string(i));
  }
  return plain;
}

KindResult apply_bcrypt(const config::BcryptTransform& t, boost::json::value& data) {
  // No configured field, data that is not an object, or an absent field counts as nothing to do
  // and succeeds. A field that is present but not a string is an error.
  if (!t.value) return {};
  auto* obj = data.if_object();
  if (!obj) return {};
  auto it = obj->find(*t.value);
  if (it == obj->end()) return {};
  if (!it->value().is_string()) return std::unexpected(std::string("bcrypt failed, no input value"));
  auto hash = bcrypt_hash(it->value().get_string(), t.cost.value_or(12));
  if (!hash) return std::unexpected(hash.error());
  // Without a separate key the hash replaces the plain value in its own field; with one, the input
  // field stays as it was.
  obj->insert_or_assign(t.key.value_or(*t.value), boost::json::string(*hash));
  return {};
}

KindResult apply_generate_bytes(const config::GenerateBytes& t, boost::json::value& data) {
  // The limit applies to the raw bytes, not to the stored text: 256 bytes become 344 Base64
  // characters.
  if (t.length > 256) return std::unexpected(std::string("bytes length must be <= 256"));
  set_member(data, t.key, boost::json::string(base64::encode(random_bytes(t.length))));
  return {};
}

KindResult apply_encrypt_value(const config::EncryptValue& t, boost::json::value& data) {
  auto sealed = aes_gcm_seal(t.secret_key, t.data, t.nonce);
  if (!sealed) return std::unexpected(sealed.error());
  boost::json::object o;
  o["value"] = sealed->value;
  o["nonce"] = sealed->nonce;
  o["tag"] = sealed->tag;
  set_member(data, t.key, std::move(o));
  return {};
}

KindResult apply_decrypt_value(const config::DecryptValue& t, boost::json::value& data) {
  auto plain = aes_gcm_open(t.secret_key, t.value, t.nonce, t.tag);
  if (!plain) return std::unexpected("decrypt_value failed: " + plain.error());
  set_member(data, t.key, boost::json::string(*plain));
  return {};
}

KindResult apply_generate_password(const config::TransformPasswordGen& t,
                                   boost::json::value& data) {
  const std::uint64_t length = t.length.value;
  if (length == 0) return std::unexpected(std::string("The length of passwords cannot be 0."));
  const bool similar = t.exclude_similar_characters.value_or(false);
  std::vector<std::string> kinds;
  if (t.numbers.value_or(true)) kinds.emplace_back(similar ? "23456789" : "0123456789");
  if (t.lowercase_letters.value_or(true)) {
    kinds.emplace_back(similar ? "abcdefghjkmnpqrstuvwxyz" : "abcdefghijklmnopqrstuvwxyz");
  }
  if (t.uppercase_letters.value_or(true)) {
    kinds.emplace_back(similar ? "ABCDEFGHJKLMNPQRSTUVWXYZ" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  }
  if (t.symbols.value_or(true)) {
    kinds.emplace_back(similar ? "!#$%&()*+,-./:;<=>?@[\\]^_{}~"
                               : "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
  }
  if (t.spaces.value_or(false)) kinds.emplace_back(" ");
  if (kinds.empty()) {
    return std::unexpected(std::string("You need to enable at least one kind of characters."));
  }
  const bool strict = t.strict.value_or(true);
  // A strict password needs one character of each kind, so with fewer places than kinds the loop
  // below would never end.
  if (strict && length < kinds.size()) {
    return std::unexpected(std::string("The length of passwords is too short."));
  }
  std::string pool;
  for (const auto& k : kinds) pool += k;
  std::string password;
  // A strict password that lacks a kind is thrown away whole and drawn again, rather than patched,
  // so each acceptable password stays equally likely. With the four default kinds (94 characters)
  // and length 4, about one draw in 15 passes; longer passwords pass far sooner.
  while (true) {
    password.clear();
    for (std::uint64_t i = 0; i < length; ++i) {
      password.push_back(pool[random_below(static_cast<std::uint32_t>(pool.size()))]);
    }
    if (!strict) break;
    bool every = true;
    for (const auto& k : kinds) {
      if (password.find_first_of(k) == std::string::npos) every = false;
    }
    if (every) break;
  }
  set_member(data, t.key, boost::json::string(password));
  return {};
}

}  // namespace corvane::transform_formats
