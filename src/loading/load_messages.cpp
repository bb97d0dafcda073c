/*
 * Turns a reader's failure into the one message shown to a configuration's author.
 * shown_read_error first decides whether the quoted value may stay, then makes sure the message
 * has a position, and last appends the nearest known key. That key comes from the list the message
 * itself carries, ranked by edit distance. The steps depend on their order, since the end of the
 * key list is found by looking for the position after it.
 */
#include "loading/load_messages.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/unicode_text.hpp"
#include "loading/load_config.hpp"

namespace corvane::loading {

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) from one text to the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b. The whole
  // table is kept because a swap looks two rows back.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit, not two: for "nmae" and "name", d[3][3] becomes
      // d[1][1] + 1 = 1 where substitutions alone give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The keys between backticks of a list "`a`", "`a` or `b`" or "one of `a`, `b`, ...".
std::vector<std::string> listed_keys(std::string_view list) {
  std::vector<std::string> keys;
  for (std::size_t at = list.find('`'); at != std::string_view::npos;) {
    const std::size_t end = list.find('`', at + 1);
    // A backtick without a partner ends the scan; the keys found before it are kept.
    if (end == std::string_view::npos) break;
    keys.emplace_back(list.substr(at + 1, end - at - 1));
    at = list.find('`', end + 1);
  }
  return keys;
}

// The unknown-field message with its whole list, and the nearest key after it.
std::string with_key_help(std::string text) {
  constexpr std::string_view kOpen = "unknown field `";
  constexpr std::string_view kExpected = "`, expected ";
  const std::size_t open = text.find(kOpen);
  if (open == std::string::npos) return text;
  const std::size_t key_from = open + kOpen.size();
  const std::size_t key_end = text.find(kExpected, key_from);
  if (key_end == std::string::npos) return text;
  const std::string key = text.substr(key_from, key_end - key_from);
  const std::size_t list_from = key_end + kExpected.size();
  // The last " at line " is taken, so the same words inside the unknown key don't cut the list
  // short. Without a position after the list, the list runs to the end of the text.
  std::size_t list_end = text.rfind(" at line ");
  if (list_end == std::string::npos || list_end < list_from) list_end = text.size();
  const std::string nearest =
      nearest_key(key, listed_keys(std::string_view(text).substr(list_from, list_end - list_from)));
  if (nearest.empty()) return text;
  return text + fmt::format("; did you mean `{}`?", nearest);
}

}  // namespace

// Matches the words anywhere in the whole path, so a parent key covers everything below it:
// `headers.accept` counts because of `header`. Harmless keys such as `keyboard` count too.
bool carries_secret(std::string_view path) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "pass", "secret", "token", "key", "auth", "cred", "cookie", "signature",
      "private", "conn", "cert", "jwt", "bearer", "header", "variable", "env"};
  const std::string lowered = text::ascii_lower(path);
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  });
}

std::string nearest_key(std::string_view key, const std::vector<std::string>& known) {
  const std::string wanted = text::ascii_lower(key);
  // A third of the key's length may differ, at least 1 and at most 3 edits: 4 letters allow 1, 7
  // allow 2, and 9 or more allow 3.
  const std::size_t allowed = std::clamp<std::size_t>(wanted.size() / 3, 1, 3);
  std::string best;
  // Starting one above the limit means that only distances within it can win. The strict
  // comparison below keeps the earliest key of `known` on a tie.
  std::size_t best_distance = allowed + 1;
  for (const auto& name : known) {
    const std::size_t distance = edit_distance(wanted, text::ascii_lower(name));
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

std::string shown_read_error(std::string_view message, std::string_view path,
                             const std::optional<config::QuotedValue>& value, bool as_written) {
  // Both conditions are needed to show the value: a substituted text is redacted whatever its key,
  // and a secret key is redacted even in the file's own text.
  std::string text = as_written && !carries_secret(path) ? std::string(message)
                                                         : config::without_value(message, value);
  // The reader leaves the position out only for a node at the very start of the text, and for
  // the failures of the whole document, which have none.
  const bool whole_document =
      text.starts_with("deserializing from YAML containing more than one document") ||
      text.starts_with("repetition limit exceeded");
  if (!whole_document && text.find(" at line ") == std::string::npos) text += " at line 1 column 1";
  return with_key_help(std::move(text));
}

}  // namespace corvane::loading
