/*
 * Turns a request body into a JSON value according to its content type. Multipart bodies are cut
 * into parts by split_parts, and each part becomes a text or a file object; URL-encoded forms
 * become an object of their pairs; other bodies go to templates::request_body_value or, in borrow
 * mode, are left for the run to parse. Both form kinds store through collect, so repeated names
 * behave alike.
 */
#include "http_server/body_reader.hpp"

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/unicode_text.hpp"
#include "http_server/http_types.hpp"
#include "http_server/media_type.hpp"
#include "http_server/text_decoding.hpp"
#include "templates/run_data.hpp"

namespace corvane::http_server {
namespace {

// A name given once holds a scalar; given again, an array of every value in order.
void collect(boost::json::object& out, const std::string& name, boost::json::value value) {
  // For a=1, a=2, a=3 the slot holds 1, then [1,2], then [1,2,3]. A null slot is overwritten and
  // not counted as a first value.
  auto it = out.find(name);
  if (it == out.end()) {
    out.emplace(name, std::move(value));
  } else if (it->value().is_array()) {
    it->value().as_array().push_back(std::move(value));
  } else if (it->value().is_null()) {
    it->value() = std::move(value);
  } else {
    boost::json::array pair;
    pair.push_back(std::move(it->value()));
    pair.push_back(std::move(value));
    it->value() = std::move(pair);
  }
}

// Unset and empty differ: a part with filename="" is still a file, and only a missing name is
// replaced by "unknown".
struct Disposition {
  std::optional<std::string> name;
  std::optional<std::string> filename;
};

// form-data; name="x"; filename="y" (quoted or bare values; a backslash escapes in quotes).
Disposition parse_disposition(std::string_view text) {
  Disposition out;
  // What precedes the first semicolon is skipped unread. At the top of each round `i` stands on a
  // semicolon or is npos, which ends the loop.
  std::size_t i = text.find(';');
  while (i != std::string_view::npos && i < text.size()) {
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = text::ascii_lower(text.substr(i, eq - i));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // Steps over the backslash so the next character is taken literally, even a quote: "a\"b"
        // reads as a"b. A backslash that ends the text has nothing to escape and is kept.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      // Searching from the closing quote ignores anything between it and the next semicolon;
      // semicolons inside the quotes are already consumed, so "a;b" stays one value.
      i = text.find(';', i);
    } else {
      std::size_t end = text.find(';', i);
      value = std::string(text.substr(i, end == std::string_view::npos ? end : end - i));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      i = end;
    }
    if (key == "name") {
      out.name = std::move(value);
    } else if (key == "filename") {
      out.filename = std::move(value);
    }
  }
  return out;
}

// `data` is a view into the request body, so a Part must not outlive the body it was cut from.
struct Part {
  Disposition disposition;
  std::optional<std::string> content_type;  // the raw header value
  std::string_view data;
};

std::expected<void, std::string> split_parts(std::string_view body, std::string_view boundary,
                                             std::vector<Part>& parts) {
  std::string delimiter = "--" + std::string(boundary);
  std::size_t pos;
  // At the very start of the body the delimiter has no line break before it; further in it needs
  // one, so the same characters in the middle of a line do not open the parts. Text ahead of it is
  // ignored.
  if (body.starts_with(delimiter)) {
    pos = 0;
  } else {
    pos = body.find("\r\n" + delimiter);
    if (pos == std::string_view::npos) return std::unexpected("no opening boundary");
    pos += 2;
  }
  pos += delimiter.size();
  for (;;) {
    // Here `pos` is just past a delimiter. Two dashes mark the last one, and whatever follows is
    // ignored; a body that stops without them is an error.
    if (body.substr(pos).starts_with("--")) return {};
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with("\r\n")) return std::unexpected("malformed boundary line");
    pos += 2;
    Part part;
    // Headers up to the blank line.
    for (;;) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return std::unexpected("part headers end early");
      std::string_view line = body.substr(pos, eol - pos);
      // Moved past the line break before the empty-line test, so on leaving the loop `pos` is at
      // the first byte of the part's data.
      pos = eol + 2;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("malformed part header");
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      if (text::equals_ascii_nocase(name, "content-disposition")) {
        part.disposition = parse_disposition(value);
      } else if (text::equals_ascii_nocase(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    // The line break before a delimiter belongs to the delimiter: in "hi\r\n--b--" with boundary b
    // the data is "hi", without the break.
    auto end = body.find("\r\n" + delimiter, pos);
    if (end == std::string_view::npos) return std::unexpected("part ends without a boundary");
    part.data = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + 2 + delimiter.size();
  }
}

std::expected<ParsedRequestBody, BodyError> read_multipart(std::string_view body,
                                                           std::string_view content_type) {
  auto media = parse_media_type(content_type);
  std::optional<std::string_view> boundary;
  if (media && media->type == "multipart" && media->subtype == "form-data") {
    boundary = media->param("boundary");
  }
  if (!boundary || boundary->empty()) return std::unexpected(BodyError{std::string(kBoundaryError)});
  // Tested before splitting, so an oversized body is refused without being scanned.
  if (body.size() > kMultipartBodyLimit) {
    return std::unexpected(BodyError{std::string(kMultipartError), "body larger than 2 MiB"});
  }
  std::vector<Part> parts;
  if (auto split = split_parts(body, *boundary, parts); !split) {
    return std::unexpected(BodyError{std::string(kMultipartError), split.error()});
  }
  boost::json::object out;
  for (const auto& part : parts) {
    // Part headers are bytes as sent: names and file names are read as UTF-8 like the values.
    std::string name = text::utf8_lossy(part.disposition.name.value_or("unknown"));
    std::optional<MediaType> declared;
    if (part.content_type) declared = parse_media_type(*part.content_type);
    const auto& filename = part.disposition.filename;
    if (!filename && (!declared || declared->normalized.starts_with("text/"))) {
      std::string_view charset = "utf-8";
      if (declared) {
        if (auto c = declared->param("charset")) charset = *c;
      }
      collect(out, name, boost::json::value(decode_charset(part.data, charset)));
      continue;
    }
    boost::json::object file;
    file["data"] = base64::encode(part.data);
    // The size of the bytes as sent, not of the base64 text: 3 bytes give size 3 and 4 characters
    // of data.
    file["size"] = static_cast<std::uint64_t>(part.data.size());
    if (filename) file["filename"] = text::utf8_lossy(*filename);
    if (declared) file["content_type"] = declared->normalized;
    collect(out, name, std::move(file));
  }
  ParsedRequestBody parsed;
  parsed.value = std::move(out);
  return parsed;
}

}  // namespace

std::expected<ParsedRequestBody, BodyError> read_request_body(std::string_view body,
                                                              std::string_view content_type,
                                                              bool borrow_mode, bool keep_raw) {
  // Leaves before the raw copies are made, so a multipart result carries no raw body even with
  // `keep_raw`. It also precedes the empty-body test: an empty multipart body is an error, while
  // other empty bodies give a default result.
  if (content_type.starts_with("multipart/form-data")) return read_multipart(body, content_type);
  ParsedRequestBody parsed;
  if (body.empty()) return parsed;
  if (keep_raw || borrow_mode) {
    parsed.raw_body = text::utf8_lossy(body);
    // The exact bytes are kept only when the lossy conversion changed something; otherwise
    // `raw_body` already equals them.
    if (*parsed.raw_body != body) parsed.raw_bytes = std::string(body);
  }
  if (content_type.starts_with("application/x-www-form-urlencoded")) {
    boost::json::object out;
    for (auto& [name, value] : parse_form_pairs(body)) collect(out, name, boost::json::value(value));
    parsed.value = std::move(out);
    return parsed;
  }
  // Only text that survived the lossy copy unchanged can be handed over for the run to parse.
  if (borrow_mode && text::is_valid_utf8(body)) {
    // `value` is left unset here; the flag tells the caller that the text is in `raw_body`, which
    // borrow mode has filled above.
    parsed.borrowed = true;
    return parsed;
  }
  parsed.value = templates::request_body_value(body);
  return parsed;
}

}  // namespace corvane::http_server
