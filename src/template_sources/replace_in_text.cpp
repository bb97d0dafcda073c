/*
 * Edits one string in place in two passes, a literal one and then a regular-expression one that
 * sees the literal pass's result. The second pass first collects byte ranges while the target
 * stays untouched, because the match pieces point into its buffer, and only then writes the new
 * texts. An invalid pattern is reported after the literal pass has already taken effect.
 */
#include "template_sources/replace_in_text.hpp"

#include <re2/re2.h>

#include "core/unicode_text.hpp"
#include "template_sources/unicode_regex.hpp"

namespace corvane::template_sources {

namespace {

// Builds the result apart from the target, so inserted text is not searched again: replacing "a"
// by "aa" in "aa" gives "aaaa". An empty find with "-" turns "ab" into "-a-b-".
void replace_plain(std::string& target, std::string_view find, std::string_view replacement) {
  std::string out;
  if (find.empty()) {
    // An empty text matches at every character boundary.
    for (std::size_t pos = 0; pos < target.size();) {
      out += replacement;
      auto cp = text::decode_utf8_at(target, pos);
      // A byte that does not decode is passed over as one unit, so the scan still advances and the
      // byte is kept.
      const std::size_t n = cp ? cp->length : 1;
      out.append(target, pos, n);
      pos += n;
    }
    out += replacement;
    target = std::move(out);
    return;
  }
  std::size_t start = 0;
  for (auto hit = target.find(find); hit != std::string::npos; hit = target.find(find, start)) {
    out.append(target, start, hit - start);
    out += replacement;
    start = hit + find.size();
  }
  out.append(target, start, std::string::npos);
  target = std::move(out);
}

// A byte range of the target and the text to put there; the text is borrowed from group_values,
// which must stay unchanged until the jobs are applied.
struct Job {
  std::size_t start;
  std::size_t end;
  const std::string* text;
};

}  // namespace

std::optional<std::string> replace_in_text(std::string& target,
                                           const std::optional<std::string>& find,
                                           const std::optional<std::string>& replacement,
                                           const std::optional<std::string>& pattern,
                                           const std::optional<std::vector<std::string>>& group_values) {
  if (find && replacement) replace_plain(target, *find, *replacement);
  if (!pattern || !group_values) return std::nullopt;

  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(unicode_pattern(*pattern), options);
  if (!re.ok()) return std::string("Invalid regex pattern");

  const int groups = re.NumberOfCapturingGroups();
  // Slot 0 is the whole match and slot g is group g.
  std::vector<re2::StringPiece> parts(static_cast<std::size_t>(groups) + 1);
  const re2::StringPiece whole(target.data(), target.size());
  std::vector<Job> jobs;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  // The end position itself is included so that an empty match after the last character is still
  // found.
  while (pos <= target.size()) {
    if (!re.Match(whole, pos, target.size(), RE2::UNANCHORED, parts.data(), groups + 1)) break;
    const std::size_t m_start = static_cast<std::size_t>(parts[0].data() - target.data());
    const std::size_t m_end = m_start + parts[0].size();
    // With "(a*)" and the text "x", "ab" becomes "xbx": the match at 0-1 is followed by an empty
    // one at 1, skipped here, and an empty one at 2, which counts.
    if (m_start == m_end && last_end && *last_end == m_start) {
      // No empty match right where the previous match ended: move one character on.
      if (m_start >= target.size()) break;
      auto cp = text::decode_utf8_at(target, m_start);
      pos = m_start + (cp ? cp->length : 1);
      continue;
    }
    std::size_t covered_until = 0;
    bool any = false;
    for (int g = 1; g <= groups; ++g) {
      const auto& piece = parts[static_cast<std::size_t>(g)];
      if (piece.data() == nullptr) continue;  // the group took no part
      if (static_cast<std::size_t>(g) > group_values->size()) continue;
      const std::size_t start = static_cast<std::size_t>(piece.data() - target.data());
      const std::size_t end = start + piece.size();
      // A group inside one already replaced in this match would refer to stale positions.
      if (any && start < covered_until) continue;
      // Ranges are added in ascending order without overlap, which the final loop relies on.
      jobs.push_back({start, end, &(*group_values)[static_cast<std::size_t>(g) - 1]});
      covered_until = std::max(covered_until, end);
      any = true;
    }
    last_end = m_end;
    if (m_end > pos) {
      pos = m_end;
    } else {
      if (m_end >= target.size()) break;
      auto cp = text::decode_utf8_at(target, m_end);
      pos = m_end + (cp ? cp->length : 1);
    }
  }
  // Applied from the back so that a change of length does not shift ranges still to come: for
  // ranges 1-2 and 3-4 of "a1b2", writing "xy" at 3 first leaves 1-2 valid.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    target.replace(it->start, it->end - it->start, *it->text);
  }
  return std::nullopt;
}

}  // namespace corvane::template_sources
