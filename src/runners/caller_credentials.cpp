/*
 * Collects the credential texts of a request's headers and replaces them in log texts, action
 * records and reply envelopes. caller_credentials makes the list, and the other functions take it
 * or fetch it themselves; all replacing goes through redacted, which reports whether anything
 * changed so that untouched values are left alone. The order of the list matters, because the
 * texts are applied one after another.
 */
#include "runners/caller_credentials.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "http_server/http_types.hpp"

namespace corvane::runners {

namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::size_t kShortest = 4;

// The length limit applies to the whole value and to the part after the first run of blanks
// separately: "Bearer abcd" adds both "Bearer abcd" and "abcd", while "Bearer abc" adds only the
// whole value.
void add_credential(std::vector<std::string>& out, std::string_view value) {
  if (value.size() >= kShortest) out.emplace_back(value);
  const auto blank = value.find(' ');
  if (blank == std::string_view::npos) return;
  auto rest = value.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() >= kShortest) out.emplace_back(rest);
}

// The text with every occurrence of the texts replaced; nothing when none occurs.
std::optional<std::string> redacted(std::string_view text, const std::vector<std::string>& texts) {
  std::optional<std::string> out;
  // No text may be empty: it would match without moving the search forward, and the loop below
  // would not end. Lists from caller_credentials meet this through the minimum length.
  for (const auto& secret : texts) {
    // From the second replacement on, this views the buffer of out, so the new text is built in
    // next and moved in only when the search is over.
    const std::string_view current = out ? std::string_view(*out) : text;
    if (current.find(secret) == std::string_view::npos) continue;
    std::string next;
    std::size_t from = 0;
    for (auto at = current.find(secret); at != std::string_view::npos;
         at = current.find(secret, from)) {
      next.append(current.substr(from, at - from)).append(kRedacted);
      // The search resumes after the match, so the inserted marker is not scanned for the same
      // text: "key=abcd!" with "abcd" becomes "key=<redacted>!".
      from = at + secret.size();
    }
    next.append(current.substr(from));
    out = std::move(next);
  }
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view text, const std::vector<std::string>& credentials) {
  auto changed = redacted(text, credentials);
  return changed ? std::move(*changed) : std::string(text);
}

std::string redact_credentials(std::string_view text, const templates::InputData* input) {
  return redact_credentials(text, caller_credentials(input));
}

void redact_credentials(std::optional<std::vector<std::string>>& texts,
                        const std::vector<std::string>& credentials) {
  if (!texts || credentials.empty()) return;
  for (auto& text : *texts) {
    if (auto changed = redacted(text, credentials)) text = std::move(*changed);
  }
}

std::vector<std::string> caller_credentials(const templates::InputData* input) {
  std::vector<std::string> out;
  if (!input || !input->headers || !input->headers->is_object()) return out;
  for (const auto& [name, value] : input->headers->get_object()) {
    if (!http_server::is_credential_header(name)) continue;
    if (value.is_string()) add_credential(out, value.get_string());
    // A header may also hold a list of values; items that are no strings are passed over.
    if (const auto* list = value.if_array()) {
      for (const auto& item : *list)
        if (item.is_string()) add_credential(out, item.get_string());
    }
  }
  // Longest first, so "Bearer abcd" is replaced as a whole before "abcd" could break it up and
  // leave "Bearer <redacted>". Ordering equal lengths by content puts duplicates side by side,
  // which std::unique needs.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void redact_texts(boost::json::value& value, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  if (auto* text = value.if_string()) {
    if (auto changed = redacted(*text, texts)) *text = *changed;
  } else if (auto* list = value.if_array()) {
    for (auto& item : *list) redact_texts(item, texts);
  } else if (auto* object = value.if_object()) {
    bool names = false;
    for (auto& member : *object) {
      redact_texts(member.value(), texts);
      // Once one name needs changing, the remaining names are not tested here; the rebuild below
      // looks at each of them again.
      names = names || redacted(member.key(), texts).has_value();
    }
    if (!names) return;
    // A member's key cannot be changed in place, so the object is rebuilt in its order. Names that
    // become equal after redaction share one member, which keeps the last value.
    boost::json::object renamed;
    renamed.reserve(object->size());
    for (auto& member : *object) {
      auto name = redacted(member.key(), texts);
      const std::string_view key = member.key();
      renamed[name ? std::string_view(*name) : key] = std::move(member.value());
    }
    *object = std::move(renamed);
  }
}

void redact_failed_records(RecordList& records, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  for (auto& record : records) {
    if (!record.failed()) continue;
    // Moves the data out if this record is its only holder and copies it otherwise, so other
    // holders of shared data keep their value unchanged.
    boost::json::value data = record.take_value();
    redact_texts(data, texts);
    record.set_data(std::move(data));
    if (record.error) {
      if (auto changed = redacted(*record.error, texts)) record.error = std::move(*changed);
    }
    redact_credentials(record.errors, texts);
  }
}

void redact_failure_envelope(InterfaceReply& reply, const std::vector<std::string>& texts) {
  // A reply without a status is left alone, as is one below 400: 399 passes unchanged, 400 is
  // redacted.
  if (!reply.status || *reply.status < 400 || reply.envelope.is_null()) return;
  redact_texts(reply.envelope, texts);
}

}  // namespace corvane::runners
