/*
 * Seals a file into a Base64 bundle and opens such a bundle again as a JSON value, using OpenSSL
 * for RSA and AES-256-GCM. Sealing encrypts the bytes under a random AES key, wraps that key with
 * RSA and joins the parts into one byte string; opening walks the same layout backwards and checks
 * each length before it cuts a part out. Both directions share rsa_key for reading PEM and
 * rsa_pkcs1 for the key wrap. Failures travel up as message strings, and only the two envelope
 * functions at the end turn them into the end of the process.
 */
#include "program/sealed_bundle.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <boost/json/parse.hpp>

#include "core/base64.hpp"
#include "core/unicode_text.hpp"

namespace corvane::program {

namespace {

// The public half of the bundle key pair, as Base64 of its PEM text in two pieces.
constexpr std::string_view kPublicKeyPart1 =
    "\n        LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0KTUlJQ0lqQU5CZ2txaGtpRzl3MEJBUUVGQUFPQ0Fn"
    "\n        OEFNSUlDQ2dLQ0FnRUFuUzJZTFM0REhjK0lHM0xGcEMxRAo3Y1d1UEZURDlZNnppQjF5STN5Rzdy"
    "\n        cXo0WlpFcXovRkdlMzhYeWpNOUhod0tSQjM1VUhtY0N1TlUwZkxvRTJDCnBudG11ZnRWbW16NkY2"
    "\n        RmxNTFJQSUJlSDMrdVhvZHpGRGlEbWU4dWsvYml3WmcvbVlzWkgzNTg0c3hJcUtnTVEKTDBzRzUy"
    "\n        SEl2VGsyaUFWY1JRclVGVVJ2RDRRVmhZaWQzREJnRFNDeDZVVHZhbTJFZ1ZQR2YzejRNQmdWRzN4"
    "\n        UQpubi9kZVZiT3l5L3FuM0ovcWhsQ0NsYmRFdlZXb3lvajZVYUt1aGk4ZHpnRmRLVFQ5TGtVQmlu"
    "\n        bURHTjd4cFNFCjZmTzVocXdCUXRhWHdpT29ISmw1WlAzc1g1c1puYjJ3NmdtVnZsUlBaM2hLcW5w"
    "\n        UV";
constexpr std::string_view kPublicKeyPart2 =
    "\n        Fpc2ZDUWdoK1grNE93REUKaDNSTGhSZ0pWWFBlQWZoWE1YcjJ6V2RnY0kvMTRmRTNaRldyYVo4UH"
    "\n        Uxd1dnVEFSZkIreHNScTdrb3dSQWV5bQprVlhtZTRkMlZvNGVnNUhtRlduMXlpVEx1cUtZVlcvbF"
    "\n        psT2dIUjlRT3ZXeXV4ZUdnZFJqODcvT3lQVmdVbVBYClBpNisrb2YrbWpPZzdUSjU4TkxzQjk2ek"
    "\n        dEdlI4MnY3N1RzMittaGhoR2dUc2UyWVR3dFk5YnNUa0dhRGJYZ1QKeXhBbno3aHhnYUZNSGE4OG"
    "\n        lyUWl0T25iWHBlcmhncVVZV2R1Z3k2N1lHZTBlYjZQV1dhZEhXR25rRmZuV2FLNQpqeVJzS21NMk"
    "\n        tXU0JyU3Jpc0traXFrVlVVSzN6QWNMQm1tcUkyNTFOa29wNXNjWTd0bDNVdFJDNUFkeGNJeE01Cn"
    "\n        p5UnVvMjFYVW5YYlNUNlBQeVU1ZTRzQ0F3RUFBUT09Ci0tLS0tRU5EIFBVQkxJQyBLRVktLS0tLQ"
    "\n        o=";

// 32 bytes are the 256 bits AES-256 takes. The cipher calls are not told this length, so the
// buffers and the check in open_bundle have to keep to it.
constexpr std::size_t kKeySize = 32;
// 12 bytes is OpenSSL's default GCM nonce length, which is why neither direction sets one. Another
// value would need an explicit length call on both sides and would change the bundle layout.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr int kMaxModulusBits = 4096;
constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;
constexpr int kFatalStatus = 101;

// The deleters let unique_ptr release the OpenSSL handles on every early return of the functions
// below.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The text of OpenSSL's last queued error, clearing the queue.
std::string openssl_error(std::string_view fallback) {
  // ERR_get_error takes the oldest entry of this thread's queue. The rest is dropped so that it
  // cannot turn up in the message of a later, unrelated failure. An empty queue gives the caller's
  // fallback text.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Parses a PEM text and accepts only RSA keys. The memory BIO reads `pem` in place without copying
// it, so the text has to stay alive until the key is parsed; the returned key no longer depends on
// it.
std::expected<Pkey, std::string> rsa_key(std::string_view pem, bool is_private) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(openssl_error("out of memory"));
  Pkey key(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                      : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return std::unexpected(std::string(is_private ? "invalid private key: " : "invalid public key: ") +
                           openssl_error("not a PEM key"));
  }
  // A PEM text can hold a valid key of another kind, such as an elliptic curve key. It is refused
  // here with a clear message instead of failing later in the RSA padding setup.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(std::string(is_private ? "invalid private key" : "invalid public key") +
                           ": not an RSA key");
  }
  return key;
}

bool modulus_too_large(EVP_PKEY* key) { return EVP_PKEY_get_bits(key) > kMaxModulusBits; }

// Encrypts or decrypts one short block with PKCS#1 v1.5 padding; here that block is the AES key.
// With a 4096-bit key, 32 bytes in become 512 bytes out, and decryption turns them back into 32.
std::expected<std::string, std::string> rsa_pkcs1(EVP_PKEY* key, std::string_view input,
                                                  bool encrypt) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return std::unexpected(openssl_error("out of memory"));
  const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::unexpected(openssl_error("cannot set up RSA"));
  }
  // OpenSSL answers a bad PKCS#1 v1.5 block with random bytes of the expected length unless the
  // implicit rejection is turned off; the key-length check would then report the wrong failure.
  if (!encrypt) EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t size = 0;
  auto run = [&](unsigned char* out) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &size, in, input.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, &size, in, input.size());
  };
  // Called without a buffer, OpenSSL only stores an upper bound for the output length in `size`.
  // The second call takes `size` as the room available and overwrites it with the length really
  // written.
  if (run(nullptr) <= 0) return std::unexpected(openssl_error("invalid input"));
  std::string out(size, '\0');
  if (run(reinterpret_cast<unsigned char*>(out.data())) <= 0) {
    return std::unexpected(openssl_error("invalid padding"));
  }
  // Needed for decryption: the bound is the modulus length, for example 512, while the unwrapped
  // key has 32 bytes. Without the cut the key-length check in open_bundle would fail.
  out.resize(size);
  return out;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(path + ": " + std::generic_category().message(errno));
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected(path + ": read failed");
  return bytes;
}

// Used for the key file and the bundle, which are both text. seal_file reads its input with
// read_file instead, so content that is not UTF-8 is sealed and refused only when the bundle is
// opened.
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto bytes = read_file(path);
  if (bytes && !text::is_valid_utf8(*bytes)) {
    return std::unexpected(path + ": stream did not contain valid UTF-8");
  }
  return bytes;
}

// _Exit runs no atexit handlers or static destructors and need not flush the C streams, so pending
// standard output is flushed first and the message right after it is written.
[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal error: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

}  // namespace

// The two pieces form a single Base64 text, so they are joined first and decoded once. The line
// breaks and indentation inside the literals are not part of the data and are removed before that.
std::expected<std::string, std::string> builtin_public_key_pem() {
  std::string text = std::string(kPublicKeyPart1) + std::string(kPublicKeyPart2);
  std::erase(text, '\n');
  std::erase(text, ' ');
  auto pem = base64::decode(text);
  if (!pem) return std::unexpected("decode failed: " + pem.error());
  return pem;
}

std::expected<std::string, std::string> seal_bundle(std::string_view public_key_pem,
                                                    std::string_view plaintext) {
  auto key = rsa_key(public_key_pem, false);
  if (!key) return std::unexpected(key.error());
  if (modulus_too_large(key->get())) {
    return std::unexpected(std::string("RSA encryption failed: modulus too large"));
  }

  // Key and nonce are drawn anew in each call, because GCM must not use the same nonce twice under
  // one key. Sealing the same file twice therefore gives two different bundles.
  unsigned char aes_key[kKeySize];
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(aes_key, sizeof aes_key) != 1 || RAND_bytes(nonce, sizeof nonce) != 1) {
    return std::unexpected("AES encryption failed: " + openssl_error("no random bytes"));
  }
  if (plaintext.size() > kMaxPlaintext) {
    return std::unexpected(std::string("AES encryption failed: plaintext too long"));
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as the plaintext, and the tag follows it: 100 bytes of plaintext
  // need 116 here.
  std::string sealed(plaintext.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int written = 0;
  int final_written = 0;
  // The steps must run in this order, and the chain stops at the first failure; the tag exists
  // only after the final step. For an empty plaintext the update is skipped, `written` stays 0 and
  // the tag lands at offset 0, so `sealed` is the tag alone.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key, nonce) == 1 &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), out, &written,
                         reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), out + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + written + final_written) == 1;
  if (!ok) return std::unexpected("AES encryption failed: " + openssl_error("cipher error"));

  auto wrapped = rsa_pkcs1(key->get(),
                           std::string_view(reinterpret_cast<const char*>(aes_key), kKeySize), true);
  // Wiped before the result is examined, so the array is cleared whether the wrap succeeded or
  // failed. A plain memset could be optimized away here.
  OPENSSL_cleanse(aes_key, sizeof aes_key);
  if (!wrapped) return std::unexpected("RSA encryption failed: " + wrapped.error());

  std::string bytes;
  const auto n = static_cast<std::uint32_t>(wrapped->size());
  // Writes the length with its lowest byte first, whatever the byte order of the machine: 512
  // becomes 00 02 00 00.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((n >> shift) & 0xFF));
  bytes += *wrapped;
  bytes.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  bytes += sealed;
  return base64::encode(bytes);
}

std::expected<boost::json::value, std::string> open_bundle(std::string_view private_key_pem,
                                                           std::string_view bundle_text) {
  auto key = rsa_key(private_key_pem, true);
  if (!key) return std::unexpected(key.error());

  auto bytes = base64::decode(bundle_text);
  if (!bytes) return std::unexpected("Base64 decode failed: " + bytes.error());
  if (bytes->size() < 4) {
    return std::unexpected("bundle too short: " + std::to_string(bytes->size()) +
                           " bytes, the key length needs 4");
  }
  // Rebuilds the length from the highest byte down: 00 02 00 00 gives 512. The 64-bit type matters
  // for the check below: the largest length, 4294967295, plus 16 would wrap round in 32 bits and
  // pass as a small number.
  std::uint64_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>((*bytes)[i]);
  if (bytes->size() < 4 + n + kNonceSize) {
    return std::unexpected("bundle too short: " + std::to_string(bytes->size()) +
                           " bytes, a wrapped key of " + std::to_string(n) + " bytes needs " +
                           std::to_string(4 + n + kNonceSize));
  }
  // The parts cut out below are views into `bytes`, which must stay unchanged until decryption is
  // done.
  const std::string_view data(*bytes);
  if (modulus_too_large(key->get())) {
    return std::unexpected(std::string("RSA decryption failed: modulus too large"));
  }
  auto aes_key = rsa_pkcs1(key->get(), data.substr(4, n), false);
  if (!aes_key) return std::unexpected("RSA decryption failed: " + aes_key.error());
  // The cipher setup reads 32 key bytes without knowing the size of the buffer, so a shorter key
  // would be read past its end.
  if (aes_key->size() != kKeySize) {
    return std::unexpected("invalid AES key length: " + std::to_string(aes_key->size()) +
                           " bytes, 32 expected");
  }
  const auto nonce = data.substr(4 + n, kNonceSize);
  const auto sealed = data.substr(4 + n + kNonceSize);
  // The earlier length check covers the bundle only up to the end of the nonce, so `sealed` may be
  // empty. Without this test the subtraction below would wrap round to a huge size.
  if (sealed.size() < kTagSize) {
    return std::unexpected(std::string("AES decryption failed: ciphertext shorter than the tag"));
  }
  const auto ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string plaintext(ciphertext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int written = 0;
  int final_written = 0;
  // The tag has to be set before the final step, which compares it. What the update wrote is
  // unauthenticated until that step returns 1, so `plaintext` must not be used before `ok` is
  // tested.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(aes_key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      (ciphertext.empty() ||
       EVP_DecryptUpdate(ctx.get(), out, &written,
                         reinterpret_cast<const unsigned char*>(ciphertext.data()),
                         static_cast<int>(ciphertext.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) == 1;
  OPENSSL_cleanse(aes_key->data(), aes_key->size());
  // The message below is a fixed text, so the queued OpenSSL errors are dropped here rather than
  // left for a later openssl_error call.
  ERR_clear_error();
  if (!ok) return std::unexpected(std::string("AES decryption failed: authentication failed"));

  if (!text::is_valid_utf8(plaintext)) {
    return std::unexpected(std::string("invalid utf-8 sequence in the opened bundle"));
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(plaintext, ec);
  if (ec) return std::unexpected("Failed to parse JSON: " + ec.message());
  return value;
}

std::expected<boost::json::value, std::string> open_bundle_file(const std::string& key_path,
                                                                const std::string& path) {
  // The key comes first: without it there is nothing to do with the bundle.
  auto key = read_utf8_file(key_path);
  if (!key) return std::unexpected(key.error());
  // The parsed key is thrown away and open_bundle parses it again. The early look makes a bad key
  // the reported error even when the bundle file is missing too.
  if (auto parsed = rsa_key(*key, true); !parsed) return std::unexpected(parsed.error());
  auto bundle = read_utf8_file(path);
  if (!bundle) return std::unexpected(bundle.error());
  return open_bundle(*key, *bundle);
}

std::expected<void, std::string> seal_file(std::string_view public_key_pem,
                                           const std::string& path) {
  // The content is not checked to be JSON. A malformed settings file is sealed without complaint
  // and fails only in open_bundle.
  auto plaintext = read_file(path);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto bundle = seal_bundle(public_key_pem, *plaintext);
  if (!bundle) return std::unexpected(bundle.error());
  const std::string target = path + ".encrypted";
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(target + ": " + std::generic_category().message(errno));
  out << *bundle;
  // Closing by hand flushes the buffer while the stream's state can still be tested. Left to the
  // destructor, a failed last write, for example on a full disk, would go unnoticed.
  out.close();
  if (!out) return std::unexpected(target + ": write failed");
  return {};
}

void decrypt_config_envelope(const std::string& path) {
  auto value = open_bundle_file(std::string(kBundlePrivateKeyFile), path);
  if (!value) fatal(value.error());
  // A value that opened correctly but is refused by the store ends the process just as a failed
  // opening does.
  if (!core::store_decrypted_config(std::move(*value))) fatal("DECRYPTED_CONFIG was already set");
}

void encrypt_config_envelope(const std::string& path) {
  auto pem = builtin_public_key_pem();
  if (!pem) fatal(pem.error());
  if (auto sealed = seal_file(*pem, path); !sealed) fatal(sealed.error());
}

}  // namespace corvane::program
