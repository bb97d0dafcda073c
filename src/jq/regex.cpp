#include "jq/regex.hpp"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

namespace corvane::jq {

namespace {

// Memory for one compiled program and its match caches; a pattern that needs more fails to
// compile ("pattern too large") instead of growing without limit.
constexpr std::int64_t max_pattern_memory = 1 << 20;
// Distinct compiled patterns kept; the cache starts over when full, so patterns built from request
// data cannot pin more than this many programs.
constexpr std::size_t cache_capacity = 64;

// The modifiers that change the compiled program, as a key prefix.
struct CompileFlags {
  bool case_insensitive = false;  // i
  bool extended = false;          // x
  bool longest = false;           // l
  bool dot_matches_newline = false;  // p
};

// The pattern without the whitespace and "#" comments that extended mode ignores; escaped
// characters and character classes are kept as written.
std::string strip_extended(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out += c;
      out += p[++i];
      continue;
    }
    if (in_class) {
      out += c;
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '#') {
      while (i + 1 < p.size() && p[i + 1] != '\n') ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += c;
  }
  return out;
}

// Why a pattern that the engine rejects failed, when it uses a construct that needs backtracking.
std::string_view unsupported_reason(const re2::RE2& re, std::string_view pattern) {
  const std::string& arg = re.error_arg();
  switch (re.error_code()) {
    case re2::RE2::ErrorBadEscape:
      if (arg.size() == 2 && (std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == 'k' ||
                              arg[1] == 'g')) {
        return "backreferences are not supported";
      }
      break;
    case re2::RE2::ErrorBadPerlOp:
      if (arg == "(?=" || arg == "(?!") return "lookahead assertions are not supported";
      if (arg == "(?<" && (pattern.find("(?<=") != std::string_view::npos ||
                           pattern.find("(?<!") != std::string_view::npos)) {
        return "lookbehind assertions are not supported";
      }
      if (arg == "(?>") return "atomic groups are not supported";
      break;
    case re2::RE2::ErrorRepeatOp:
      if (arg.size() == 2 && arg[1] == '+') return "possessive quantifiers are not supported";
      break;
    default:
      break;
  }
  return {};
}

struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Named groups as jq writes them, "(?<name>...)", in the form the regex engine reads,
// "(?P<name>...)". Escaped parentheses and bracket classes are left alone.
std::string with_named_groups(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    out += c;
    if (c == '\\' && i + 1 < pattern.size()) {
      out += pattern[++i];
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
    } else if (c == '(' && pattern.substr(i + 1, 2) == "?<" && i + 3 < pattern.size() &&
               (std::isalpha(static_cast<unsigned char>(pattern[i + 3])) ||
                pattern[i + 3] == '_')) {
      out += "?P<";
      i += 2;
    }
  }
  return out;
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view pattern,
                                                                    const CompileFlags& f) {
  std::string key;
  key.reserve(pattern.size() + 4);
  key += f.case_insensitive ? 'i' : '-';
  key += f.extended ? 'x' : '-';
  key += f.longest ? 'l' : '-';
  key += f.dot_matches_newline ? 'p' : '-';
  key += pattern;
  {
    std::lock_guard guard(cache().lock);
    auto it = cache().entries.find(key);
    if (it != cache().entries.end()) return it->second;
  }

  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(max_pattern_memory);
  options.set_case_sensitive(!f.case_insensitive);
  options.set_longest_match(f.longest);
  options.set_dot_nl(f.dot_matches_newline);
  const std::string source =
      with_named_groups(f.extended ? strip_extended(pattern) : std::string(pattern));
  auto re = std::make_shared<const re2::RE2>(source, options);
  if (!re->ok()) {
    std::string reason(unsupported_reason(*re, source));
    reason = reason.empty() ? re->error() : fmt::format("{} ({})", reason, re->error());
    return std::unexpected(
        fmt::format("{} (at offset 0) is not a valid regex: {}", pattern, reason));
  }
  std::lock_guard guard(cache().lock);
  if (cache().entries.size() >= cache_capacity) cache().entries.clear();
  cache().entries.emplace(std::move(key), re);
  return re;
}

// The offset just past the character that starts at `i`.
std::size_t next_character(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

std::expected<Regex, std::string> compile_regex(std::string_view pattern, std::string_view flags) {
  Regex rx;
  CompileFlags f;
  for (char c : flags) {
    switch (c) {
      case 'g': rx.global = true; break;
      case 'n': rx.skip_empty = true; break;
      case 'i': f.case_insensitive = true; break;
      case 'x': f.extended = true; break;
      case 'l': f.longest = true; break;
      // "^" and "$" anchor at the ends of the text already; "s" asks for nothing more.
      case 's': break;
      case 'p': f.dot_matches_newline = true; break;
      default: return std::unexpected(fmt::format("{} is not a valid modifier string", flags));
    }
  }
  auto compiled = compile(pattern, f);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  rx.compiled = std::move(*compiled);
  return rx;
}

std::vector<MatchSpan> find_matches(const Regex& rx, std::string_view text, bool all) {
  std::vector<MatchSpan> found;
  const bool global = all || rx.global;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!rx.compiled->Match(text, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    const auto begin = static_cast<std::size_t>(m.data() - text.data());
    const MatchSpan span{begin, begin + m.size()};
    // An empty match must not be found again at the same place.
    pos = m.empty() ? next_character(text, span.end) : span.end;
    if (m.empty() && rx.skip_empty) continue;
    found.push_back(span);
    if (!global) break;
  }
  return found;
}

std::vector<GroupMatch> find_group_matches(const Regex& rx, std::string_view text, bool all) {
  std::vector<GroupMatch> found;
  const bool global = all || rx.global;
  const int groups = rx.compiled->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!rx.compiled->Match(text, pos, text.size(), re2::RE2::UNANCHORED, pieces.data(),
                            groups + 1)) {
      break;
    }
    const re2::StringPiece& m = pieces[0];
    const auto begin = static_cast<std::size_t>(m.data() - text.data());
    GroupMatch match{{begin, begin + m.size()}, {}};
    pos = m.empty() ? next_character(text, match.whole.end) : match.whole.end;
    if (m.empty() && rx.skip_empty) continue;
    for (int k = 1; k <= groups; ++k) {
      const re2::StringPiece& g = pieces[static_cast<std::size_t>(k)];
      if (g.data() == nullptr) {
        match.groups.emplace_back(std::nullopt);
      } else {
        const auto at = static_cast<std::size_t>(g.data() - text.data());
        match.groups.emplace_back(MatchSpan{at, at + g.size()});
      }
    }
    found.push_back(std::move(match));
    if (!global) break;
  }
  return found;
}

std::vector<std::string> group_names(const Regex& rx) {
  std::vector<std::string> names(static_cast<std::size_t>(rx.compiled->NumberOfCapturingGroups()));
  for (const auto& [index, name] : rx.compiled->CapturingGroupNames()) {
    if (index >= 1 && static_cast<std::size_t>(index) <= names.size()) {
      names[static_cast<std::size_t>(index) - 1] = name;
    }
  }
  return names;
}

}  // namespace corvane::jq
