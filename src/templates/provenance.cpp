#include "templates/provenance.hpp"

#include <algorithm>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "config/resolution/marked_slots.hpp"
#include "core/unicode_text.hpp"
#include "templates/escaping.hpp"

namespace corvane::templates {

namespace {

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// Both marks are three bytes in UTF-8 and share their first two.
bool mark_at(std::string_view text, std::size_t at) {
  return at + 3 <= text.size() &&
         (text.compare(at, 3, data_open) == 0 || text.compare(at, 3, data_close) == 0);
}

}  // namespace

std::string as_data(std::string text) {
  drop_data_marks(text);
  std::string out;
  out.reserve(text.size() + data_open.size() + data_close.size());
  out.append(data_open);
  out.append(text);
  out.append(data_close);
  return out;
}

bool holds_data(std::string_view text) { return text.find(data_open) != std::string_view::npos; }

std::size_t data_span_end(std::string_view text, std::size_t at) {
  const auto close = text.find(data_close, at + data_open.size());
  return close == std::string_view::npos ? std::string_view::npos : close + data_close.size();
}

void drop_data_marks(std::string& text) {
  // In place, moving the text between marks in whole runs.
  auto hit = text.find(data_open.substr(0, 2));
  if (hit == std::string::npos) return;
  std::size_t out = hit;
  std::size_t in = hit;
  while (true) {
    if (mark_at(text, in)) {
      in += 3;
    } else if (in < text.size()) {
      text[out++] = text[in++];
    }
    const auto next = text.find(data_open.substr(0, 2), in);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    if (out != in) std::memmove(text.data() + out, text.data() + in, end - in);
    out += end - in;
    in = end;
    if (next == std::string::npos) break;
  }
  text.resize(out);
}

std::string without_data_marks(std::string_view text) {
  std::string out(text);
  drop_data_marks(out);
  return out;
}

namespace {

// `name`: a reference without blanks and escaping form.
bool is_trusted_name(std::string_view name) {
  for (auto prefix : trusted_source_prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return name == "uuid" || name == "org_uuid";
}

}  // namespace

bool names_trusted_source(std::string_view reference) {
  return is_trusted_name(trim(split_escaping_mode(trim(reference)).inner));
}

bool is_data_reference(std::string_view reference) {
  // A value asked for escaped (between quotes, or in json_esc(...) and the other escaping forms)
  // was made ready for the place it goes: it stays data whatever it names, so a marker inside it
  // is kept as text.
  const auto split = split_escaping_mode(trim(reference));
  if (!split.mode.empty()) return true;
  // Otherwise decided on the source the reference names. Values read back from the state store
  // were written from run data: they stay data.
  return !is_trusted_name(split.inner);
}

Reach reference_reach(std::string_view reference, Spelling spelling) {
  if (!spelling.data) return Reach::Sources;
  // A name mixing a confidential value with run data could tell the value by what it finds.
  if (spelling.confidential) return Reach::Nothing;
  return names_trusted_source(reference) ? Reach::Text : Reach::RunData;
}

namespace {

constexpr std::size_t kWholeWordBelow = 4;

bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether `value` stands at `at` as the rule for its length takes it.
bool stands_at(std::string_view text, std::size_t at, std::string_view value) {
  if (text.compare(at, value.size(), value) != 0) return false;
  if (value.size() >= kWholeWordBelow) return true;
  const std::size_t end = at + value.size();
  return (at == 0 || !is_word_byte(text[at - 1])) &&
         (end == text.size() || !is_word_byte(text[end]));
}

using Forms = std::vector<std::pair<std::string, std::string_view>>;  // a form, its marker

// A text as it stands and as JSON writes it in a string.
void add_forms(Forms& forms, std::string_view value, std::string_view marker) {
  if (value.empty()) return;
  forms.emplace_back(value, marker);
  std::string escaped = boost::json::serialize(boost::json::string_view(value));
  escaped = escaped.substr(1, escaped.size() - 2);
  if (escaped != value) forms.emplace_back(std::move(escaped), marker);
}

// The texts of a JSON document, to any depth: a message may quote one part of it.
void add_texts(Forms& forms, const boost::json::value& document, std::string_view marker) {
  if (const auto* text = document.if_string()) {
    add_forms(forms, *text, marker);
  } else if (const auto* list = document.if_array()) {
    for (const auto& item : *list) add_texts(forms, item, marker);
  } else if (const auto* object = document.if_object()) {
    for (const auto& member : *object) add_texts(forms, member.value(), marker);
  }
}

}  // namespace

std::string shown_text(std::string_view text, const std::vector<config::HiddenValue>& hidden) {
  Forms forms;
  for (const auto& note : hidden) {
    add_forms(forms, note.value, note.marker);
    if (note.value.starts_with('{') || note.value.starts_with('[')) {
      boost::system::error_code ec;
      const auto document = boost::json::parse(note.value, ec);
      if (!ec) add_texts(forms, document, note.marker);
    }
  }
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) {
    return a.first.size() > b.first.size();
  });
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size() && !forms.empty();) {
    const auto hit = std::find_if(forms.begin(), forms.end(), [&](const auto& form) {
      return stands_at(text, at, form.first);
    });
    if (hit == forms.end()) {
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied)).append(hit->second);
    at += hit->first.size();
    copied = at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvane::templates
