#include "program/dotenv.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include <unicode/uchar.h>

#include "core/unicode_text.hpp"
#include "program/environment.hpp"

namespace corvane::program {

namespace {

// Decodes UTF-8; on an invalid sequence stops and returns its byte offset.
std::optional<std::size_t> decode_utf8(std::string_view text, std::u32string& out) {
  for (std::size_t i = 0; i < text.size();) {
    auto cp = text::decode_utf8_at(text, i);
    if (!cp) return i;
    out.push_back(cp->value);
    i += cp->length;
  }
  return std::nullopt;
}


std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) text::append_utf8(out, cp);
  return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Letters and digits in the Unicode sense: the characters that continue a $NAME.
bool is_name_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

enum class Substitution { None, Name, Braced };

// Values seen so far in the file, for substitutions the environment does not answer.
using EarlierValues = std::map<std::string, std::string, std::less<>>;

class ValueParser {
 public:
  ValueParser(const EnvironmentLookup& environment, const EarlierValues& earlier)
      : environment_(environment), earlier_(earlier) {}

  // Where the value starting at `begin` ends: at the first line feed outside quotes, else at the
  // end of the text. Only the quoting decides this; errors are left to parse().
  static std::size_t find_end(std::u32string_view text, std::size_t begin) {
    bool strong = false, weak = false, escaped = false, expecting_end = false;
    Substitution mode = Substitution::None;
    bool name_empty = true;
    for (std::size_t i = begin; i < text.size(); ++i) {
      const char32_t c = text[i];
      if (c == U'\n' && !strong && !weak) return i;
      if (expecting_end) {
        if (c == U'#') {
          const auto eol = text.find(U'\n', i);
          return eol == std::u32string_view::npos ? text.size() : eol;
        }
        continue;
      }
      if (escaped) {
        escaped = false;
        continue;
      }
      if (strong) {
        if (c == U'\'') strong = false;
        continue;
      }
      if (mode == Substitution::Name) {
        if (is_name_char(c)) {
          name_empty = false;
          continue;
        }
        if (c == U'{' && name_empty) {
          mode = Substitution::Braced;
          continue;
        }
        mode = Substitution::None;  // the character after the name is read normally
      } else if (mode == Substitution::Braced) {
        if (c == U'}') mode = Substitution::None;
        continue;
      }
      if (c == U'$') {
        mode = Substitution::Name;
        name_empty = true;
      } else if (weak) {
        if (c == U'"')
          weak = false;
        else if (c == U'\\')
          escaped = true;
      } else if (c == U'\'') {
        strong = true;
      } else if (c == U'"') {
        weak = true;
      } else if (c == U'\\') {
        escaped = true;
      } else if (c == U' ' || c == U'\t') {
        expecting_end = true;
      }
    }
    return text.size();
  }

  // The value of one line's value text (trailing blanks already removed); nullopt if malformed.
  std::optional<std::string> parse(std::u32string_view input) {
    bool strong = false, weak = false, escaped = false, expecting_end = false;
    Substitution mode = Substitution::None;
    std::u32string name;
    std::u32string out;
    for (const char32_t c : input) {
      if (expecting_end) {
        if (c == U' ' || c == U'\t') continue;
        if (c == U'#') break;
        return std::nullopt;
      }
      if (escaped) {
        switch (c) {
          case U'\\':
          case U'\'':
          case U'"':
          case U'$':
          case U' ':
            out.push_back(c);
            break;
          case U'n':
            out.push_back(U'\n');
            break;
          default:
            return std::nullopt;
        }
        escaped = false;
        continue;
      }
      if (strong) {
        if (c == U'\'')
          strong = false;
        else
          out.push_back(c);
        continue;
      }
      if (mode == Substitution::Name) {
        if (is_name_char(c)) {
          name.push_back(c);
          continue;
        }
        if (c == U'{' && name.empty()) {
          mode = Substitution::Braced;
          continue;
        }
        substitute(name, out);
        mode = Substitution::None;  // the character after the name is read normally
      } else if (mode == Substitution::Braced) {
        if (c == U'}') {
          substitute(name, out);
          mode = Substitution::None;
        } else {
          name.push_back(c);
        }
        continue;
      }
      if (c == U'$') {
        mode = Substitution::Name;
        name.clear();
      } else if (weak) {
        if (c == U'"')
          weak = false;
        else if (c == U'\\')
          escaped = true;
        else
          out.push_back(c);
      } else if (c == U'\'') {
        strong = true;
      } else if (c == U'"') {
        weak = true;
      } else if (c == U'\\') {
        escaped = true;
      } else if (c == U' ' || c == U'\t') {
        expecting_end = true;
      } else {
        out.push_back(c);
      }
    }
    if (strong || weak || escaped || mode == Substitution::Braced) return std::nullopt;
    if (mode == Substitution::Name) substitute(name, out);
    // The environment cannot carry a NUL; a value holding one would be cut short.
    if (out.find(U'\0') != std::u32string::npos) return std::nullopt;
    return to_utf8(out);
  }

 private:
  void substitute(std::u32string& name, std::u32string& out) {
    const std::string key = to_utf8(name);
    name.clear();
    std::string value;
    if (auto set = environment_(key)) {
      value = std::move(*set);
    } else if (auto it = earlier_.find(key); it != earlier_.end()) {
      value = it->second;
    }
    std::u32string decoded;
    decode_utf8(value, decoded);
    out += decoded;
  }

  const EnvironmentLookup& environment_;
  const EarlierValues& earlier_;
};

class DotenvReader {
 public:
  DotenvReader(std::u32string_view text, const EnvironmentLookup& environment)
      : text_(text), environment_(environment) {}

  // Reads statements until the end or the first malformed one; returns that one's line.
  std::optional<std::size_t> read(std::vector<DotenvAssignment>& out) {
    while (true) {
      skip_blanks();
      if (at_end()) return std::nullopt;
      const std::size_t statement_line = line_;
      if (peek() == U'\n') {
        advance_line();
        continue;
      }
      if (peek() == U'#') {
        skip_rest_of_line();
        continue;
      }
      auto assignment = read_assignment();
      if (!assignment) return statement_line;
      earlier_[assignment->key] = assignment->value;
      out.push_back(std::move(*assignment));
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char32_t peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end() && peek() != U'\n' && is_space(peek())) ++pos_;
  }

  void advance_line() {
    ++pos_;
    ++line_;
  }

  void skip_rest_of_line() {
    while (!at_end() && peek() != U'\n') ++pos_;
    if (!at_end()) advance_line();
  }

  std::optional<std::string> read_key() {
    if (at_end() || !(is_ascii_alpha(peek()) || peek() == U'_')) return std::nullopt;
    std::string key;
    while (!at_end() &&
           (is_ascii_alpha(peek()) || is_ascii_digit(peek()) || peek() == U'_' || peek() == U'.')) {
      key.push_back(static_cast<char>(peek()));
      ++pos_;
    }
    return key;
  }

  bool read_equals() {
    if (at_end() || peek() != U'=') return false;
    ++pos_;
    return true;
  }

  std::optional<DotenvAssignment> read_assignment() {
    auto key = read_key();
    if (!key) return std::nullopt;
    skip_blanks();
    // "export" is a prefix unless "=" follows it, in which case it is the key itself.
    if (*key == "export" && !(!at_end() && peek() == U'=')) {
      key = read_key();
      if (!key) return std::nullopt;
      skip_blanks();
    }
    if (!read_equals()) return std::nullopt;
    skip_blanks();
    if (at_end() || peek() == U'\n' || peek() == U'#') {
      skip_rest_of_line();
      return DotenvAssignment{std::move(*key), ""};
    }
    const std::size_t end = ValueParser::find_end(text_, pos_);
    std::u32string_view value_text = text_.substr(pos_, end - pos_);
    for (char32_t c : value_text) {
      if (c == U'\n') ++line_;
    }
    while (!value_text.empty() && is_space(value_text.back())) value_text.remove_suffix(1);
    pos_ = end;
    if (!at_end()) advance_line();
    ValueParser parser(environment_, earlier_);
    auto value = parser.parse(value_text);
    if (!value) return std::nullopt;
    return DotenvAssignment{std::move(*key), std::move(*value)};
  }

  std::u32string_view text_;
  const EnvironmentLookup& environment_;
  EarlierValues earlier_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

DotenvParse parse_dotenv(std::string_view text, const EnvironmentLookup& environment) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  // Lines up to the first one that is not valid UTF-8 are read; that line counts as malformed.
  std::u32string decoded;
  std::optional<std::size_t> unreadable_line;
  if (auto bad = decode_utf8(text, decoded)) {
    const auto line_start = text.rfind('\n', *bad);
    const std::size_t keep = line_start == std::string_view::npos ? 0 : line_start + 1;
    decoded.clear();
    decode_utf8(text.substr(0, keep), decoded);
    unreadable_line =
        1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + keep, '\n'));
  }

  DotenvParse result;
  DotenvReader reader(decoded, environment);
  result.malformed_line = reader.read(result.assignments);
  if (!result.malformed_line) result.malformed_line = unreadable_line;
  return result;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::filesystem::path dir = start;
  while (true) {
    const auto candidate = dir / ".env";
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode)) return candidate;
    } else if (errno != ENOENT) {
      return std::nullopt;  // an entry that cannot be probed ends the search
    }
    auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::size_t load_dotenv_from(const std::filesystem::path& start) {
  const auto path = find_dotenv(start);
  if (!path) return 0;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return 0;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return 0;

  const auto parsed = parse_dotenv(text, environment_value);
  std::size_t applied = 0;
  for (const auto& [key, value] : parsed.assignments) {
    if (environment_value(key)) continue;  // never override what the environment says
    if (::setenv(key.c_str(), value.c_str(), 1) == 0) ++applied;
  }
  return applied;
}

void load_dotenv() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) load_dotenv_from(cwd);
}

}  // namespace corvane::program
