#include "core/client_network.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/env_settings.hpp"

namespace corvane::core {
namespace {

std::string_view trim_blank(std::string_view s) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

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
  if (prefix < width) out += "/" + std::to_string(prefix);
  return out;
}

}  // namespace

ClientPrefixes client_prefixes_from_environment() {
  return {prefix_setting("CORVANE__CLIENT_IPV4_PREFIX_LENGTH", 32, 32),
          prefix_setting("CORVANE__CLIENT_IPV6_PREFIX_LENGTH", 64, 128)};
}

ClientPrefixes client_prefixes() {
  static const ClientPrefixes read = client_prefixes_from_environment();
  return read;
}

std::string client_network(std::string_view address, ClientPrefixes prefixes) {
  const std::string text(trim_blank(address));
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    mask(bytes.data(), 32, prefixes.v4);
    return with_prefix(AF_INET, bytes.data(), 32, prefixes.v4);
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::string(address);
  constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) {
    std::uint8_t* v4 = bytes.data() + 12;
    mask(v4, 32, prefixes.v4);
    return with_prefix(AF_INET, v4, 32, prefixes.v4);
  }
  mask(bytes.data(), 128, prefixes.v6);
  return with_prefix(AF_INET6, bytes.data(), 128, prefixes.v6);
}

std::string client_network(std::string_view address) {
  return client_network(address, client_prefixes());
}

}  // namespace corvane::core
