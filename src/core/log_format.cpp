/*
 * Writes an event as one line of JSON and gives field values their text. format_log_line picks the
 * fields to keep and passes each to append_value, which goes through visit_value to tell values
 * written in quotes from those written bare. FieldValue::plain_text uses the same visit_value, so
 * a change to how a value is written there also changes what filter directives compare against.
 * Text that is not valid UTF-8 is repaired before it is quoted.
 */
#include "core/log_format.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane::log {
namespace {

constexpr std::string_view dropped_keys[] = {"log.file", "log.module_path", "log.line"};

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there starts none.
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  auto cp = text::decode_utf8_at(s, i);
  return cp ? cp->length : 0;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    // A bad byte becomes one replacement character and the scan moves on by a single byte, so it
    // picks up again at the next valid sequence: "a", 0xFF, 0xFE, "b" gives "a", two marks and
    // "b".
    std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\uFFFD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

void append_string(std::string& out, std::string_view s) {
  if (text::is_valid_utf8(s)) {
    json::append_quoted(out, s);
  } else {
    json::append_quoted(out, replace_invalid_utf8(s));
  }
}

// The message text, cut when too long; s is valid UTF-8.
void append_message(std::string& out, std::string_view s) {
  if (s.size() <= max_message_bytes) {
    json::append_quoted(out, s);
    return;
  }
  // Steps back over continuation bytes so that no character is split. If a three-byte character
  // starts at max_message_bytes - 1, the cut moves back by one and the whole character is left
  // out. The mark is added after the cut, so it comes on top of the limit.
  std::size_t cut = max_message_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string text(s.substr(0, cut));
  text += truncation_mark;
  json::append_quoted(out, text);
}

template <class T>
void append_integer(std::string& out, T v) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room and its error code is not looked at.
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <class T>
std::string int128_text(T v) {
  const bool negative = v < 0;
  // Negated as unsigned because the smallest Int128 has no positive counterpart; here it becomes
  // 2^127 without overflow.
  UInt128 u = negative ? UInt128(0) - static_cast<UInt128>(v) : static_cast<UInt128>(v);
  char buf[48];
  char* p = buf + sizeof buf;
  // Digits are written backwards from the end of the buffer. The loop body runs at least once, so
  // zero gives "0"; the longest value has 39 digits and a sign.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

std::string bytes_text(Bytes b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.data.size(); ++i) {
    if (i > 0) out += ", ";
    append_integer(out, static_cast<unsigned>(b.data[i]));
  }
  out += ']';
  return out;
}

// The value's text when it is written as a JSON string, else nothing.
template <class F>
void visit_value(const FieldValue& v, F&& on_string, std::string& out) {
  // Texts go to on_string and the rest is appended to out unquoted. The view given to on_string
  // may point into a temporary, so the callback has to copy what it keeps. bool needs its own
  // branch ahead of the last one, since std::to_chars does not accept it.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<T, std::string_view> || std::same_as<T, std::string>) {
          on_string(std::string_view(x));
        } else if constexpr (std::same_as<T, Int128> || std::same_as<T, UInt128>) {
          on_string(int128_text(x));
        } else if constexpr (std::same_as<T, Bytes>) {
          on_string(bytes_text(x));
        } else if constexpr (std::same_as<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::same_as<T, double>) {
          out += json::number_text(x);
        } else {
          append_integer(out, x);
        }
      },
      v.storage());
}

void append_value(std::string& out, std::string_view name, const FieldValue& v) {
  visit_value(
      v,
      [&](std::string_view s) {
        // Only the field named "message" is cut to a length; other texts are written whole.
        if (name != "message") return append_string(out, s);
        if (text::is_valid_utf8(s)) return append_message(out, s);
        // Repair comes first because append_message looks for character starts, and because a
        // replacement mark is longer than the byte it stands for, so the limit applies to the
        // repaired text.
        append_message(out, replace_invalid_utf8(s));
      },
      out);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}


std::string FieldValue::plain_text() const {
  std::string out;
  // A text arrives through the callback and other values are appended to out directly, so out has
  // to start empty. The text is neither cut nor repaired here.
  visit_value(*this, [&](std::string_view s) { out.assign(s); }, out);
  return out;
}

namespace detail {
std::string json_value_text(const boost::json::value& v) { return json::to_text(v); }
}  // namespace detail

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the microseconds are not negative even before 1970: -0.25 s
  // becomes second -1 and 750000 microseconds.
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()), static_cast<int>(micros));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_log_line(std::chrono::system_clock::time_point now, Level level,
                            std::string_view target, std::span<const Field> fields) {
  // Points into fields instead of copying, so it is good only during this call.
  std::vector<std::pair<std::string_view, const FieldValue*>> kept;
  kept.reserve(fields.size());
  for (const auto& f : fields) {
    bool dropped = false;
    for (auto key : dropped_keys) dropped = dropped || f.name == key;
    if (dropped) continue;
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const auto& k) { return k.first == f.name; });
    if (it != kept.end()) {
      // A repeated name keeps its first place and takes the last value: a=1, b=2, a=3 is written
      // as a:3, b:2. find_field in the filter also goes by the last value, so both must change
      // together.
      it->second = &f.value;
    } else {
      kept.emplace_back(f.name, &f.value);
    }
  }

  std::string out;
  out.reserve(96 + target.size() + fields.size() * 32);
  out += "{\"timestamp\":\"";
  out += utc_timestamp(now);
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"target\":";
  append_string(out, target);
  out += ",\"fields\":{";
  bool first = true;
  for (const auto& [name, value] : kept) {
    if (!first) out += ',';
    first = false;
    append_string(out, name);
    out += ':';
    append_value(out, name, *value);
  }
  out += "}}\n";
  return out;
}

}  // namespace corvane::log
