/*
 * Hashes the password again with the stored hash as the setting and compares both texts in
 * constant time; an unusable hash is an error, a wrong password plain false.
 */
#include "assertions/bcrypt.hpp"

#include <crypt.h>

#include <openssl/crypto.h>

namespace corvane::assertions {

std::expected<bool, std::string> bcrypt_matches(std::string_view password,
                                                const std::string& hash) {
  // Only bcrypt hashes are taken: the C library would otherwise accept weaker crypt schemes.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'x' && hash[2] != 'y') || hash[3] != '$') {
    return std::unexpected(std::string("invalid bcrypt hash"));
  }
  // c_str() ends at the first NUL, so "abc\0x" would be hashed as "abc" and match its hash.
  if (password.find('\0') != std::string_view::npos) return false;
  crypt_data data{};
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), hash.c_str(), &data, sizeof data);
  if (!out || out[0] == '*') return std::unexpected(std::string("invalid bcrypt hash"));
  const std::string_view computed(out);
  return computed.size() == hash.size() &&
         CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace corvane::assertions
