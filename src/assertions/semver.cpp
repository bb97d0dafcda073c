/*
 * Decides whether a version meets a requirement. semver_satisfies parses the version, then cuts
 * the requirement at its commas and parses each piece into a Comparator, so a malformed piece is
 * reported even when an earlier one already rules the version out. The number and identifier
 * readers take their string_view by reference and cut off what they have read, which is how the
 * rest of the text reaches the next step. Matching then works on the parsed parts alone.
 */
#include "assertions/semver.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <cctype>
#include <vector>

namespace corvane::assertions {

namespace {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Dot-separated pre-release identifiers, "rc.1" as {"rc", "1"}; empty for a release.
  std::vector<std::string> pre;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the run of digits at the front of s and removes it; on an error s is left as it was.
// `what` only names the part in the error text.
std::expected<std::uint64_t, std::string> read_number(std::string_view& s, std::string_view what) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  if (n == 0) {
    return std::unexpected(s.empty() ? "unexpected end of input while parsing " + std::string(what)
                                     : "unexpected character '" + std::string(1, s[0]) +
                                           "' while parsing " + std::string(what));
  }
  // A lone "0" is a valid number, while "01" is refused.
  if (n > 1 && s[0] == '0') {
    return std::unexpected("invalid leading zero in " + std::string(what));
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the last digit is 6, the limit (UINT64_MAX - 6) / 10 is
    // 1844674407370955160, and v is already 1844674407370955161, so the number is refused.
    if (v > (UINT64_MAX - d) / 10)
      return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
    v = v * 10 + d;
  }
  s.remove_prefix(n);
  return v;
}

std::expected<std::vector<std::string>, std::string> read_identifiers(std::string_view& s,
                                                                      bool pre) {
  std::vector<std::string> out;
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '-')) ++n;
    // Also catches a doubled or trailing dot: "rc..1" and "rc." both arrive here with nothing to
    // read.
    if (n == 0) {
      return std::unexpected(std::string("empty identifier segment in ") +
                             (pre ? "pre-release identifier" : "build metadata"));
    }
    std::string id(s.substr(0, n));
    // The rule covers purely numeric pre-release identifiers: "01" is refused, "0" and "0a" pass,
    // and build metadata may hold "001". compare_pre relies on it when it compares numbers by
    // length.
    if (pre && id.size() > 1 && id[0] == '0' &&
        id.find_first_not_of("0123456789") == std::string::npos) {
      return std::unexpected(std::string("invalid leading zero in pre-release identifier"));
    }
    out.push_back(std::move(id));
    s.remove_prefix(n);
    if (s.empty() || s[0] != '.') break;
    s.remove_prefix(1);
  }
  return out;
}

// Requires all three numbers, so "1.2" is an error here although a comparator may be written that
// way. The pre-release has to be read before the build metadata: in "1.2.3-rc.1+b5" the identifier
// reader stops at the plus sign.
std::expected<Version, std::string> parse_version(std::string_view s) {
  Version v;
  auto major = read_number(s, "major version number");
  if (!major) return std::unexpected(major.error());
  if (s.empty() || s[0] != '.')
    return std::unexpected(
        std::string("unexpected end of input while parsing minor version number"));
  s.remove_prefix(1);
  auto minor = read_number(s, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (s.empty() || s[0] != '.')
    return std::unexpected(
        std::string("unexpected end of input while parsing patch version number"));
  s.remove_prefix(1);
  auto patch = read_number(s, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    auto pre = read_identifiers(s, true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Build metadata is checked for form and then dropped, so "1.0.0+a" and "1.0.0+b" compare as
    // equal.
    auto build = read_identifiers(s, false);
    if (!build) return std::unexpected(build.error());
  }
  if (!s.empty()) {
    return std::unexpected("unexpected character '" + std::string(1, s[0]) +
                           "' after patch version number");
  }
  return v;
}

bool numeric_id(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Orders pre-release lists identifier by identifier; when all shared positions are equal the
// longer list is greater, so "alpha" comes before "alpha.1".
std::strong_ordering compare_pre(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    // An empty list means a release, which ranks above its own pre-releases: 1.0.0 is greater than
    // 1.0.0-rc.1.
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = numeric_id(a[i]), nb = numeric_id(b[i]);
    if (na && nb) {
      // Without leading zeros the number with more digits is the larger one, so "9" sorts before
      // "10" and identifiers of any length need no conversion that could overflow. At equal length
      // the text order is the numeric order.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  return a.size() <=> b.size();
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// One piece of a requirement. An unset minor or patch means the part was left out or written as a
// wildcard, and matches treats that differently from zero. A patch is set only together with a
// minor, and pre only together with a patch.
struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor, patch;
  std::vector<std::string> pre;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_wild(std::string_view s) {
  return !s.empty() && (s[0] == '*' || s[0] == 'x' || s[0] == 'X');
}

// Reads an optional operator, then one to three number parts; a bare version such as "1.2" keeps
// the default Caret. An empty piece is an error, which covers an empty requirement and a trailing
// comma.
std::expected<Comparator, std::string> parse_comparator(std::string_view s) {
  Comparator c;
  s = trim(s);
  if (s.empty())
    return std::unexpected(
        std::string("unexpected end of input while parsing major version number"));
  bool explicit_op = true;
  // The two-character operators are tested before ">" and "<", which would otherwise match first
  // and leave "=" to be read as a number.
  if (s.starts_with(">=")) {
    c.op = Op::GreaterEq;
    s.remove_prefix(2);
  } else if (s.starts_with("<=")) {
    c.op = Op::LessEq;
    s.remove_prefix(2);
  } else if (s[0] == '>') {
    c.op = Op::Greater;
    s.remove_prefix(1);
  } else if (s[0] == '<') {
    c.op = Op::Less;
    s.remove_prefix(1);
  } else if (s[0] == '=') {
    c.op = Op::Exact;
    s.remove_prefix(1);
  } else if (s[0] == '~') {
    c.op = Op::Tilde;
    s.remove_prefix(1);
  } else if (s[0] == '^') {
    c.op = Op::Caret;
    s.remove_prefix(1);
  } else
    explicit_op = false;
  s = trim(s);
  if (is_wild(s)) {
    // A lone wildcard has no number that an operator could compare with.
    if (explicit_op) return std::unexpected(std::string("unexpected wildcard after operator"));
    s.remove_prefix(1);
    if (!trim(s).empty())
      return std::unexpected(std::string("unexpected character after wildcard"));
    c.op = Op::Wildcard;
    return c;
  }
  auto major = read_number(s, "major version number");
  if (!major) return std::unexpected(major.error());
  c.major = *major;
  bool wildcard = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (is_wild(s)) {
      s.remove_prefix(1);
      wildcard = true;
    } else {
      auto minor = read_number(s, "minor version number");
      if (!minor) return std::unexpected(minor.error());
      c.minor = *minor;
      if (!s.empty() && s[0] == '.') {
        s.remove_prefix(1);
        if (is_wild(s)) {
          s.remove_prefix(1);
          wildcard = true;
        } else {
          auto patch = read_number(s, "patch version number");
          if (!patch) return std::unexpected(patch.error());
          c.patch = *patch;
          if (!s.empty() && s[0] == '-') {
            s.remove_prefix(1);
            auto pre = read_identifiers(s, true);
            if (!pre) return std::unexpected(pre.error());
            c.pre = std::move(*pre);
          }
          if (!s.empty() && s[0] == '+') {
            s.remove_prefix(1);
            auto build = read_identifiers(s, false);
            if (!build) return std::unexpected(build.error());
          }
        }
      }
    }
  }
  // Spaces may follow the version but nothing else may, so "1.*.3" fails here on the dot after the
  // wildcard.
  if (!trim(s).empty()) {
    return std::unexpected("unexpected character '" + std::string(1, trim(s)[0]) +
                           "' in comparator");
  }
  // A wildcard without an operator fixes just the parts before it: "1.2.*" becomes Exact with no
  // patch and accepts every patch of 1.2, where Caret would also accept 1.3.0.
  if (wildcard && !explicit_op) c.op = Op::Exact;
  return c;
}

Version at(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
           std::vector<std::string> pre = {}) {
  return Version{major, minor, patch, std::move(pre)};
}

bool lt(const Version& a, const Version& b) { return compare(a, b) < 0; }
bool ge(const Version& a, const Version& b) { return compare(a, b) >= 0; }

bool matches_exact(const Version& v, const Comparator& c) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  // With a full version the pre-release must be equal too, so "=1.2.3" does not accept 1.2.3-rc.1.
  if (c.patch) return compare_pre(v.pre, c.pre) == 0;
  return true;
}

bool matches(const Version& v, const Comparator& c) {
  // The zeros stand in for unset parts when a bound is built; cases where an unset part means a
  // whole range test c.minor and c.patch first.
  const std::uint64_t mi = c.minor.value_or(0), pa = c.patch.value_or(0);
  switch (c.op) {
    case Op::Wildcard:
      return true;
    case Op::Exact:
      return matches_exact(v, c);
    case Op::Greater:
      // A partial bound covers its whole range: ">1" rejects 1.5.0, and ">1.2" rejects 1.2.9 but
      // accepts 1.3.0.
      if (!c.minor) return v.major > c.major;
      if (!c.patch) return v.major > c.major || (v.major == c.major && v.minor > mi);
      return compare(v, at(c.major, mi, pa, c.pre)) > 0;
    case Op::GreaterEq:
      // Unset parts count as zero here and for Less: ">=1.2" starts at 1.2.0 and "<1.2" ends just
      // before it.
      return ge(v, at(c.major, mi, pa, c.pre));
    case Op::Less:
      return lt(v, at(c.major, mi, pa, c.pre));
    case Op::LessEq:
      // The upper bound includes the whole named range, so "<=1.2" accepts 1.2.9.
      if (!c.minor) return v.major <= c.major;
      if (!c.patch) return v.major < c.major || (v.major == c.major && v.minor <= mi);
      return compare(v, at(c.major, mi, pa, c.pre)) <= 0;
    case Op::Tilde:
      if (!c.minor) return v.major == c.major;
      if (!c.patch) return v.major == c.major && v.minor == mi;
      // "~1.2.3" accepts 1.2.3 and later patches of 1.2, but not 1.3.0.
      return ge(v, at(c.major, mi, pa, c.pre)) && v.major == c.major && v.minor == mi;
    case Op::Caret:
      if (!c.minor) return v.major == c.major;
      if (!c.patch) {
        if (c.major > 0) return v.major == c.major && v.minor >= mi;
        return v.major == 0 && v.minor == mi;
      }
      // The lower bound holds for every full caret; the leftmost nonzero part then has to stay the
      // same. "^1.2.3" accepts 1.9.0, "^0.2.3" accepts 0.2.9 but not 0.3.0, and "^0.0.3" accepts
      // patch 3 alone.
      if (!ge(v, at(c.major, mi, pa, c.pre))) return false;
      if (c.major > 0) return v.major == c.major;
      if (mi > 0) return v.major == 0 && v.minor == mi;
      return v.major == 0 && v.minor == 0 && v.patch == pa;
  }
  return false;
}

}  // namespace

std::expected<bool, SemverError> semver_satisfies(std::string_view version,
                                                  std::string_view requirement) {
  auto v = parse_version(version);
  // The flag tells the caller which argument failed to parse; the version is read first, so its
  // error is the one returned when both are malformed.
  if (!v) return std::unexpected(SemverError{true, v.error()});
  std::vector<Comparator> comparators;
  std::string_view rest = requirement;
  while (true) {
    const auto comma = rest.find(',');
    // At the last piece comma is npos, and substr then takes all that is left.
    auto c = parse_comparator(rest.substr(0, comma));
    if (!c) return std::unexpected(SemverError{false, c.error()});
    comparators.push_back(std::move(*c));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The comparators are joined by "and": ">=1.2, <1.5" needs both to hold.
  for (const auto& c : comparators) {
    if (!matches(*v, c)) return false;
  }
  if (v->pre.empty()) return true;
  // A pre-release only matches a comparator that names a pre-release of the same version.
  for (const auto& c : comparators) {
    // An unset minor or patch never equals a number, so partial comparators do not count here.
    // 1.2.3-rc.1 meets ">=1.2.3-alpha" but not ">=1.0.0", although it is above that bound.
    if (!c.pre.empty() && c.major == v->major && c.minor == v->minor && c.patch == v->patch) {
      return true;
    }
  }
  return false;
}

}  // namespace corvane::assertions
