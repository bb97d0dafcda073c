/*
 * Checks two kinds of signature. The HMAC check recomputes the digest over the body and returns
 * its result to the caller, while the Ed25519 check writes its pass or failure straight into the
 * test's outcome. Both decode the received text to bytes before any comparison, so the case of hex
 * letters makes no difference, and both give an empty key a text of its own.
 */
#include "assertions/signature_checks.hpp"

#include <memory>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "config/types/verify_signature.hpp"
#include "core/base64.hpp"
#include "core/byte_encoding.hpp"
#include "core/hmac.hpp"

namespace corvane::assertions {

bool bytes_equal_ct(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes have to be ruled out before
  // it reads them.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string empty_key_refusal(std::string_view setting, std::string_view what) {
  return fmt::format("the key `{}` is empty, and no {} verifies under an empty key", setting, what);
}

namespace {

// Returns -1 for a character that is not a hex digit; callers test for it before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> decode_hex_reason(std::string_view text) {
  // With an even length the loop below can read text[i + 1] without a bounds check.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    for (std::size_t k = i; k < i + 2; ++k) {
      // Both digits of a pair are checked in order, so the position reported is that of the first
      // bad character, counted from zero.
      if (hex_value(text[k]) < 0) {
        return std::unexpected(fmt::format("Invalid character '{}' at position {}", text[k], k));
      }
    }
    // The first digit is the high half of the byte: "4a" gives 4 * 16 + 10 = 74.
    out += static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
  }
  return out;
}

}  // namespace

// The steps run in a fixed order and the first that fails gives the error: digest name, secret,
// prefix, decoding, comparison. Success is an empty expected value.
std::expected<void, std::string> verify_hmac_signature(std::string_view secret,
                                                       std::string_view body,
                                                       std::string_view algorithm,
                                                       std::string_view received,
                                                       const std::optional<std::string>& prefix,
                                                       const std::optional<std::string>& encoding) {
  auto digest = hmac_digest_for_name(algorithm);
  if (!digest) return std::unexpected(digest.error());
  if (secret.empty()) {
    return std::unexpected(empty_key_refusal("is_valid_hmac.secret", "signature"));
  }
  if (prefix) {
    // The prefix must match exactly, case included. A received text shorter than the prefix yields
    // a shorter substr and is refused, so remove_prefix never cuts more than there is.
    if (received.substr(0, prefix->size()) != *prefix) {
      return std::unexpected(fmt::format("expected signature to start with '{}'", *prefix));
    }
    received.remove_prefix(prefix->size());
  }
  std::string decoded;
  // An unset encoding means hex. Positions in a hex error count from after the removed prefix.
  if (!encoding || *encoding == "hex") {
    auto bytes = decode_hex_reason(received);
    if (!bytes) return std::unexpected("invalid hex in signature: " + bytes.error());
    decoded = std::move(*bytes);
  } else if (*encoding == "base64") {
    auto bytes = base64::decode(received, base64::standard);
    if (!bytes) return std::unexpected("invalid base64 in signature: " + bytes.error());
    decoded = std::move(*bytes);
  } else {
    return std::unexpected(fmt::format("unsupported HMAC signature encoding: {}", *encoding));
  }
  // The digest is compared as raw bytes; a received signature of another length, including an
  // empty one, is reported as a mismatch.
  const auto expected = hmac_bytes(*digest, secret, body);
  // Every byte is compared whatever the position of the first difference.
  if (!bytes_equal_ct(expected, decoded)) return std::unexpected(std::string("signature mismatch"));
  return {};
}

void check_ed25519_signature(const config::VerifySignature& operand,
                             const boost::json::value& target, const config::Test& test,
                             TestOutcome& outcome) {
  // The operator's texts name no label, as its pass entry does.
  auto fail = [&](std::string_view detail) {
    // Writes to the failed list alone, so the outcome's http_code stays as it is. The test's
    // error_message, when present, replaces the detail.
    outcome.failed.push_back(failure_text("verify_signature", test, detail));
  };
  auto key = decode_hex(operand.public_key);
  if (!key) return fail("Invalid hex in public key");
  auto signature = decode_hex(operand.signature);
  if (!signature) return fail("Invalid hex in signature");
  const std::string_view message =
      target.is_string() ? std::string_view(target.get_string()) : std::string_view();
  if (crypto::ed25519_verify(*key, message, *signature)) {
    outcome.passed.emplace_back("verify_signature");
  } else if (key->empty()) {
    fail("invalid request signature: " +
         empty_key_refusal("verify_signature.public_key", "signature"));
  } else {
    fail("invalid request signature");
  }
}

}  // namespace corvane::assertions
