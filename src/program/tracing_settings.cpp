/*
 * Works out the trace export settings from an endpoint argument and a list of environment pairs.
 * process_environment makes that list, and resolve_tracing_settings reads nothing but its two
 * arguments, so the same input gives the same settings. Headers are gathered first, then the URL,
 * the compression check, the time-outs, the limits and the sampling ratio. Malformed headers and
 * numbers are passed over, while a malformed endpoint argument or a compression request is an
 * error.
 */
#include "program/tracing_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/url/parse.hpp>

#include "core/env_settings.hpp"
#include "core/unicode_text.hpp"
#include "telemetry/sampler.hpp"

extern char** environ;

namespace corvane::program {

namespace {

// The last pair of a name wins when the list holds duplicates. A variable set to an empty text is
// still found, which differs from one that is absent.
std::optional<std::string> lookup(const EnvironmentList& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : env) {
    if (key == name) found = value;
  }
  return found;
}

// Being set decides, not being usable: a malformed value under `a` still hides the one under `b`.
std::optional<std::string> first_of(const EnvironmentList& env, std::string_view a,
                                    std::string_view b) {
  if (auto value = lookup(env, a)) return value;
  return lookup(env, b);
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// Tab is the one control character let through. The unsigned cast keeps UTF-8 bytes from 0x80 up
// from comparing as negative, which would refuse them.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a result that is not valid UTF-8 gives the value unchanged.
std::string percent_decoded(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both digits must lie inside the value: "a%20b" becomes "a b", while a cut-off "%4" or a
    // "%zz" is copied as it stands.
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = hex_digit(value[i + 1]);
      const int low = hex_digit(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return text::is_valid_utf8(out) ? out : std::string(value);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value is checked after decoding, so a line break written as %0A is refused too. A bad pair
// is dropped silently. Names are stored in lower case, so a later header replaces an earlier one
// that differs only in case.
void add_header(std::map<std::string, std::string>& headers, std::string_view name,
                std::string_view raw_value) {
  const std::string value = percent_decoded(raw_value);
  if (!valid_header_name(name) || !valid_header_value(value)) return;
  headers[text::ascii_lower(name)] = value;
}

// parse_uri wants a scheme, so a relative reference such as "/v1/traces" does not pass.
bool valid_uri(std::string_view text) { return boost::urls::parse_uri(text).has_value(); }

// The whole text must be digits: a sign, a space, a unit as in "10s" or a number beyond 64 bits
// gives nothing, and the caller then keeps its default.
std::optional<std::uint64_t> unsigned_number(const EnvironmentList& env, std::string_view a,
                                           std::string_view b = {}) {
  auto value = b.empty() ? lookup(env, a) : first_of(env, a, b);
  if (!value) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  // Kept within the signed range of the durations built from it.
  return std::min<std::uint64_t>(number, std::numeric_limits<std::int64_t>::max());
}

}  // namespace

EnvironmentList process_environment() {
  EnvironmentList env;
  // `environ` itself may be null, for instance after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Split at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || !text::is_valid_utf8(text)) continue;
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

// from_chars takes no leading '+', so one is removed here; the second check keeps "+-1" from then
// passing as -1. The range is not checked: "2.5" is returned as 2.5.
std::optional<double> parse_sample_ratio(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    // Still a number, only beyond double's range: strtod gives the infinity or zero it rounds to.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ratio_samples(const std::array<std::uint8_t, 16>& trace_id, double ratio) {
  return telemetry::ratio_samples(trace_id, ratio);
}

std::expected<TracingSettings, std::string> resolve_tracing_settings(std::string_view endpoint,
                                                                     const EnvironmentList& env) {
  TracingSettings settings;

  // The prefixed variables go in before the standard list, so on the same header name the standard
  // one wins. A prefix repeated at the start of a name is removed as often as it occurs.
  for (const auto& [name, value] : env) {
    std::string_view rest = name;
    if (!rest.starts_with(kOtelHeaderPrefix)) continue;
    while (rest.starts_with(kOtelHeaderPrefix)) rest.remove_prefix(kOtelHeaderPrefix.size());
    add_header(settings.headers, rest, value);
  }
  if (auto standard = first_of(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                               "OTEL_EXPORTER_OTLP_HEADERS")) {
    std::string_view list = *standard;
    // Takes "name=value" pairs off the front, and a piece without '=' is skipped. Only the first
    // '=' splits, so a value ending in "==" stays whole. Decoding comes after the split at commas,
    // so a comma inside a value can be written as %2C.
    while (!list.empty()) {
      const auto comma = list.find(',');
      const auto pair = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      add_header(settings.headers, trimmed(pair.substr(0, equals)),
                 trimmed(pair.substr(equals + 1)));
    }
  }

  if (!endpoint.empty()) {
    auto parsed = boost::urls::parse_uri(endpoint);
    if (!parsed) {
      return std::unexpected("invalid URI " + std::string(endpoint) + ". Reason " +
                             parsed.error().message());
    }
    settings.url = std::string(endpoint);
  } else if (auto traces = lookup(env, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
             traces && valid_uri(*traces)) {
    settings.url = *traces;
  } else if (auto base = lookup(env, "OTEL_EXPORTER_OTLP_ENDPOINT"); base && valid_uri(*base)) {
    settings.url = *base + (base->ends_with('/') ? "v1/traces" : "/v1/traces");
  } else {
    settings.url = "http://localhost:4318/v1/traces";
  }

  // A compression variable that is set ends the resolving with an error whatever its value; gzip
  // and zstd merely get a longer message.
  if (auto compression = first_of(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
                                  "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    std::string shown = *compression;
    if (shown == "gzip" || shown == "zstd") {
      shown = shown + " compression was requested but is not available in this build";
    }
    return std::unexpected("unsupported compression algorithm '" + shown + "'");
  }

  if (auto timeout = unsigned_number(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
                                     "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    settings.request_timeout = std::chrono::milliseconds(*timeout);
  }
  if (auto delay = unsigned_number(env, "OTEL_BSP_SCHEDULE_DELAY")) {
    settings.schedule_delay = std::chrono::milliseconds(*delay);
  }
  // Each name is paired with a pointer to its field, so an unset or malformed limit leaves that
  // field's default untouched.
  for (auto [name, limit] : {std::pair{"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT",
                                       &settings.attribute_count_limit},
                             std::pair{"OTEL_SPAN_EVENT_COUNT_LIMIT", &settings.event_count_limit},
                             std::pair{"OTEL_SPAN_LINK_COUNT_LIMIT", &settings.link_count_limit}}) {
    if (auto value = unsigned_number(env, name)) *limit = static_cast<std::size_t>(*value);
  }
  settings.service_name = lookup(env, "OTEL_SERVICE_NAME");
  settings.resource_attributes = lookup(env, "OTEL_RESOURCE_ATTRIBUTES");
  // Read in seconds, unlike the millisecond variables above. The cap keeps a huge number from
  // turning negative in the signed cast.
  if (auto secs = lookup(env, "CORVANE__OTEL_EXPORT_TIMEOUT_SECS")) {
    if (auto parsed = env::parse_plain_u64(*secs)) {
      settings.export_timeout = std::chrono::seconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(*parsed, std::chrono::seconds::max().count())));
    }
  }
  // Assigned even when parsing fails: a malformed ratio leaves the setting empty.
  if (auto ratio = lookup(env, "CORVANE__OTEL_SAMPLE_RATIO")) {
    settings.sample_ratio = parse_sample_ratio(*ratio);
  }
  return settings;
}

}  // namespace corvane::program
