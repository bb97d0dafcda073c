/*
 * Turns a client address into the key its shares are counted under: the text is parsed, the bits
 * past the prefix for its family are cleared in place, and the bytes are printed back. Two
 * addresses of one network therefore give the same string. The one-argument form uses the prefixes
 * read once for the process.
 */
#include "core/client_network.hpp"

#include <arpa/inet.h>

#include <cstdint>

#include "core/env_settings.hpp"
#include "core/ip_address.hpp"

namespace corvane::core {
namespace {

unsigned prefix_setting(const char* name, unsigned fallback, unsigned width) {
  const auto value = env::env_usize(name, fallback);
  return value <= width ? static_cast<unsigned>(value) : fallback;
}

// Keeps the first `prefix` bits of `bytes`.
void mask(std::uint8_t* bytes, unsigned width, unsigned prefix) {
  for (unsigned bit = prefix; bit < width; ++bit) {
    bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] & ~(0x80u >> (bit % 8)));
  }
}

std::string with_prefix(int family, const std::uint8_t* bytes, unsigned width, unsigned prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, text, sizeof text);
  std::string out(text);
  // A full-width prefix adds no suffix, so a single host's key stays a plain address.
  if (prefix < width) out += "/" + std::to_string(prefix);
  return out;
}

}  // namespace

ClientPrefixes client_prefixes_from_environment() {
  return {prefix_setting("CORVANE__CLIENT_IPV4_PREFIX_LENGTH", 32, 32),
          prefix_setting("CORVANE__CLIENT_IPV6_PREFIX_LENGTH", 64, 128)};
}

ClientPrefixes client_prefixes() {
  // Initialised by the first caller, even when several threads arrive together; later changes to
  // the environment have no effect.
  static const ClientPrefixes read = client_prefixes_from_environment();
  return read;
}

std::string client_network(std::string_view address, ClientPrefixes prefixes) {
  auto parsed = parse_ip_address(address);
  if (!parsed) return std::string(address);
  if (!parsed->v6) {
    mask(parsed->bytes.data(), 32, prefixes.v4);
    return with_prefix(AF_INET, parsed->bytes.data(), 32, prefixes.v4);
  }
  mask(parsed->bytes.data(), 128, prefixes.v6);
  return with_prefix(AF_INET6, parsed->bytes.data(), 128, prefixes.v6);
}

std::string client_network(std::string_view address) {
  return client_network(address, client_prefixes());
}

}  // namespace corvane::core
