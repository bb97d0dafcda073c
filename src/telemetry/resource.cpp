/*
 * Builds the attribute list by writing keys in rising order of precedence: defaults first, then
 * the supplied list, then the engine's fixed name and version. Since a repeated key replaces the
 * value in place, the later write wins and each key appears once.
 */
#include "telemetry/resource.hpp"

#include <string>

namespace corvane::telemetry {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XX into one byte and fails on a cut-off or non-hex escape: "%2C" gives a comma,
// while "%2" yields nothing. A plus sign stays a plus sign.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The pairs of the list, or nothing when any pair is malformed.
std::optional<std::vector<Attribute>> parse_list(std::string_view list) {
  std::vector<Attribute> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto pair = list.substr(0, comma);
    // npos + 1 wraps to 0, so without this check the last pair would be parsed forever.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Blank entries, as in "a=1,,b=2", are skipped rather than counted as malformed.
    if (trim(pair).empty()) continue;
    // Splits at the first equals sign, so "a=b=c" gives key a and value b=c. Decoding comes after
    // both splits, which lets a value carry an escaped comma.
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const auto key = trim(pair.substr(0, equals));
    auto value = percent_decode(trim(pair.substr(equals + 1)));
    if (key.empty() || !value) return std::nullopt;
    std::uint32_t unused = 0;
    // The largest size_t as limit means no pair is dropped; a repeated key keeps its first
    // position with the last value.
    set_attribute(out, unused, static_cast<std::size_t>(-1), key, std::move(*value));
  }
  return out;
}

}  // namespace

Resource build_resource(std::optional<std::string_view> service_name,
                        std::optional<std::string_view> resource_attributes) {
  Resource resource;
  std::uint32_t unused = 0;
  const auto put = [&](std::string_view key, AttributeValue value) {
    set_attribute(resource, unused, static_cast<std::size_t>(-1), key, std::move(value));
  };
  put("service.name", service_name && !service_name->empty() ? std::string(*service_name)
                                                              : std::string("unknown_service"));
  put("telemetry.sdk.name", std::string(kSdkName));
  put("telemetry.sdk.language", std::string(kSdkLanguage));
  put("telemetry.sdk.version", std::string(kServiceVersion));
  if (resource_attributes) {
    if (auto listed = parse_list(*resource_attributes)) {
      for (auto& attribute : *listed) {
        // OTEL_SERVICE_NAME takes precedence over a service.name in the list.
        if (attribute.key == "service.name" && service_name && !service_name->empty()) continue;
        put(attribute.key, std::move(attribute.value));
      }
    }
  }
  put("service.name", std::string(kServiceName));
  put("service.version", std::string(kServiceVersion));
  return resource;
}

}  // namespace corvane::telemetry
