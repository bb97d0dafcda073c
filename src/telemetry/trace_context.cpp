/*
 * Reads and writes the two trace headers. On the way in, extract_trace_context looks up
 * traceparent, has it parsed into a SpanContext and then attaches the tracestate list to that
 * context; on the way out, inject_trace_context does the reverse through format_traceparent. Both
 * parsers work on views of the caller's text and copy out just what they return. A malformed
 * traceparent ends the extraction, while a malformed tracestate leaves the context with an empty
 * list.
 */
#include "telemetry/trace_context.hpp"

#include <set>
#include <vector>

namespace corvane::telemetry {

namespace {

constexpr std::size_t kTraceparentSize = 55;
constexpr std::size_t kMaxTracestateMembers = 32;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) {
  return is_lcalpha(c) || is_digit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool key_tail_ok(std::string_view tail, std::size_t max) {
  if (tail.size() > max) return false;
  for (char c : tail) {
    if (!is_key_char(c)) return false;
  }
  return true;
}

// Two shapes pass. A plain key starts with a letter and has at most 256 characters; the
// tenant@system form allows 241 before the first '@', where a digit may lead, and 14 after it,
// starting with a letter. A second '@' falls into the system part and fails there.
bool valid_key(std::string_view key) {
  const auto at = key.find('@');
  if (at == std::string_view::npos) {
    return !key.empty() && is_lcalpha(key.front()) && key_tail_ok(key.substr(1), 255);
  }
  const auto tenant = key.substr(0, at);
  const auto system = key.substr(at + 1);
  return !tenant.empty() && (is_lcalpha(tenant.front()) || is_digit(tenant.front())) &&
         key_tail_ok(tenant.substr(1), 240) && !system.empty() && is_lcalpha(system.front()) &&
         key_tail_ok(system.substr(1), 13);
}

bool valid_value(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

}  // namespace

std::optional<SpanContext> parse_traceparent(std::string_view value) {
  value = trim_ows(value);
  // Comes before any indexing, so that the fixed positions read below, up to value[54], lie inside
  // the text.
  if (value.size() < kTraceparentSize) return std::nullopt;
  if (!is_lower_hex(value[0]) || !is_lower_hex(value[1])) return std::nullopt;
  const std::string_view version = value.substr(0, 2);
  if (version == "ff") return std::nullopt;
  // Version 00 has exactly four fields; a later version may append fields after a dash.
  if (version == "00" ? value.size() != kTraceparentSize
                      : value.size() > kTraceparentSize && value[kTraceparentSize] != '-') {
    return std::nullopt;
  }
  // By offset: version at 0, trace id at 3 to 34, span id at 36 to 51, flags at 53 and 54.
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  auto trace_id = trace_id_from_hex(value.substr(3, 32));
  auto span_id = span_id_from_hex(value.substr(36, 16));
  if (!trace_id || !span_id || is_zero(*trace_id) || is_zero(*span_id)) return std::nullopt;
  if (!is_lower_hex(value[53]) || !is_lower_hex(value[54])) return std::nullopt;
  // Relies on the lower-hex check just above; "0b" gives 0 * 16 + 11 = 11.
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  const auto flags = static_cast<std::uint8_t>(nibble(value[53]) * 16 + nibble(value[54]));

  SpanContext context;
  context.trace_id = *trace_id;
  context.span_id = *span_id;
  context.trace_flags = flags & kSampledFlag;
  context.remote = true;
  return context;
}

std::optional<std::string> parse_tracestate(std::string_view value) {
  std::vector<std::string_view> members;
  std::set<std::string_view> keys;
  while (true) {
    const auto comma = value.find(',');
    // Without a further comma, find gives npos and substr takes the remainder, so the last member
    // goes through the same checks as the others.
    const auto member = trim_ows(value.substr(0, comma));
    if (!member.empty()) {
      const auto equals = member.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      const auto key = member.substr(0, equals);
      if (!valid_key(key) || !valid_value(member.substr(equals + 1))) return std::nullopt;
      if (!keys.insert(key).second) return std::nullopt;
      members.push_back(member);
      // Tested after the push, so 32 members pass and the 33rd fails the whole list. Empty
      // members, as in "a=1,,b=2", are skipped and not counted.
      if (members.size() > kMaxTracestateMembers) return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::string joined;
  for (const auto member : members) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(member);
  }
  return joined;
}

std::string format_traceparent(const SpanContext& context) {
  std::string out = "00-";
  out += to_hex(context.trace_id);
  out += '-';
  out += to_hex(context.span_id);
  out += '-';
  out += to_hex(&context.trace_flags, 1);
  return out;
}

std::optional<SpanContext> extract_trace_context(HeaderLookup lookup) {
  const auto traceparent = lookup(kTraceparentHeader);
  if (!traceparent) return std::nullopt;
  auto context = parse_traceparent(*traceparent);
  if (!context) return std::nullopt;
  if (const auto tracestate = lookup(kTracestateHeader)) {
    context->trace_state = parse_tracestate(*tracestate).value_or(std::string());
  }
  return context;
}

void inject_trace_context(const SpanContext& context, HeaderSetter set) {
  if (!context.valid()) return;
  set(kTraceparentHeader, format_traceparent(context));
  if (!context.trace_state.empty()) set(kTracestateHeader, context.trace_state);
}

}  // namespace corvane::telemetry
