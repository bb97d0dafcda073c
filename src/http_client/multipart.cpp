/*
 * Turns the three multipart settings of a request into one list of form parts, reading files and
 * decoding base64 on the way. Parts keep a fixed order: `multipart_form`, then `multipart_files`,
 * then `multipart`. File and base64 parts without a configured media type get a guessed or general
 * one, and a type that is set must pass the syntax check before its part is added. Errors come
 * back as text, and the caller's form grows only once every part has succeeded.
 */
#include "http_client/multipart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "core/base64.hpp"
#include "core/unicode_text.hpp"

namespace corvane::http_client {

namespace {

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file yields an empty string, not a failure: copying no characters sets the fail bit
  // on `out`, while only the bad bit of `in` is tested here.
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The characters of an HTTP token. Plain ranges keep the locale out of it, and bytes above 0x7F
// are refused.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Leaves `name` for the caller to fill in. A given media type wins, then a guess from the file
// name; with neither, the part is application/octet-stream.
std::expected<FormPart, std::string> make_binary_part(std::string bytes,
                                                      std::optional<std::string> file_name,
                                                      std::optional<std::string> media_type) {
  FormPart part;
  part.bytes = std::move(bytes);
  std::string type = media_type  ? *media_type
                     : file_name ? guess_media_type(*file_name)
                                 : std::string("application/octet-stream");
  if (!valid_media_type(type)) return std::unexpected(std::string("invalid media type"));
  part.file_name = std::move(file_name);
  part.media_type = std::move(type);
  return part;
}

}  // namespace

// Only the text before the first semicolon must be two tokens around a slash; parameters are
// merely kept free of control characters. "text/plain; charset=utf-8" passes, while "text/",
// "/plain" and "a/b/c" fail, the last because a slash is no token character.
bool valid_media_type(std::string_view text) {
  const auto semi = text.find(';');
  const auto essence = text.substr(0, semi);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return false;
  auto tokens = [](std::string_view s) { return std::all_of(s.begin(), s.end(), token_char); };
  if (!tokens(essence.substr(0, slash)) || !tokens(essence.substr(slash + 1))) return false;
  // Read as unsigned, since with a signed char the bytes from 0x80 up would be negative and count
  // as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string guess_media_type(std::string_view file_name) {
  static const std::unordered_map<std::string, std::string> table = {
      {"txt", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"md", "text/markdown"},
      {"xml", "text/xml"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"7z", "application/x-7z-compressed"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"rtf", "application/rtf"},
      {"wasm", "application/wasm"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"bin", "application/octet-stream"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"avif", "image/avif"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
      {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"avi", "video/x-msvideo"},
      {"mov", "video/quicktime"},
      {"mpeg", "video/mpeg"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eml", "message/rfc822"},
      {"ics", "text/calendar"},
  };
  // The last path component, with either separator, so Windows-style paths work too.
  const auto sep = file_name.find_last_of("/\\");
  const auto base = sep == std::string_view::npos ? file_name : file_name.substr(sep + 1);
  const auto dot = base.rfind('.');
  // Only the last extension counts, in any letter case: "archive.tar.GZ" looks up "gz" and gives
  // application/gzip. A name whose only dot comes first, such as ".json", has no extension here.
  if (dot == std::string_view::npos || dot == 0 || base == "..") return "application/octet-stream";
  const std::string ext = text::ascii_lower(base.substr(dot + 1));
  if (auto it = table.find(ext); it != table.end()) return it->second;
  return "application/octet-stream";
}

std::expected<void, std::string> add_multipart_parts(Form& form, const config::HttpRequest& request,
                                                     bool managed_mode) {
  // Parts are gathered here first, so that an error part-way leaves `form` untouched.
  Form out;
  if (request.multipart_form) {
    for (const auto& [key, value] : *request.multipart_form)
      out.push_back(FormPart{key, value, std::nullopt, std::nullopt});
  }
  if (request.multipart_files) {
    const auto& files = *request.multipart_files;
    if (managed_mode) {
      // The whole list is scanned before any entry is handled, so this refusal comes ahead of
      // decoding and of other entries' errors.
      for (const auto& entry : files)
        if (const auto* f = std::get_if<config::MultipartFile>(&entry); f && f->file_path)
          return std::unexpected(std::string("multipart file_path not allowed in managed mode"));
    }
    for (const auto& entry : files) {
      if (const auto* f = std::get_if<config::MultipartFile>(&entry)) {
        std::string bytes;
        // A path wins when `b64` is set as well; unlike `multipart` below, this setting does not
        // refuse the pair.
        if (f->file_path) {
          auto read = read_whole_file(*f->file_path);
          if (!read) return std::unexpected(std::string("failed to read file"));
          bytes = std::move(*read);
        } else if (f->b64) {
          auto decoded = base64::decode(*f->b64);
          if (!decoded) return std::unexpected(std::string("failed to decode base64 data"));
          bytes = std::move(*decoded);
        } else {
          return std::unexpected(std::string("either file_path or b64 must be provided"));
        }
        // The guess goes by the declared file name, not the path read: "/tmp/upload1" sent as
        // "report.pdf" becomes application/pdf.
        std::string type = f->mime_str ? *f->mime_str : guess_media_type(f->file_name);
        if (!valid_media_type(type))
          return std::unexpected(fmt::format("failed to set mime_str for {}", f->file_name));
        out.push_back(FormPart{f->part_name.value_or(f->file_name), std::move(bytes), f->file_name,
                               std::move(type)});
      } else {
        const auto& t = std::get<config::MultipartText>(entry);
        if (t.mime_str && !valid_media_type(*t.mime_str))
          return std::unexpected(fmt::format("failed to set mime_str for {}", t.key));
        out.push_back(FormPart{t.key, t.value, std::nullopt, t.mime_str});
      }
    }
  }
  if (request.multipart) {
    for (const auto& p : *request.multipart) {
      if (managed_mode && p.file_path)
        return std::unexpected(std::string("multipart file_path not allowed in managed mode"));
      // Presence is counted, not content, so an empty `value` is still a source. `value` with
      // `b64` counts 2 and is refused; none set counts 0 and is refused too. Past these checks, a
      // part with neither `value` nor `b64` must have `file_path`, which the last branch
      // dereferences.
      const int sources =
          int(p.value.has_value()) + int(p.b64.has_value()) + int(p.file_path.has_value());
      if (sources > 1)
        return std::unexpected(fmt::format(
            "multipart part '{}' has multiple source fields — use exactly one of: value, b64, "
            "file_path",
            p.name));
      if (sources == 0)
        return std::unexpected(
            fmt::format("multipart part '{}' requires one of: value, b64, file_path", p.name));
      if (p.value) {
        if (p.mime && !valid_media_type(*p.mime))
          return std::unexpected(fmt::format("multipart part '{}': invalid media type", p.name));
        out.push_back(FormPart{p.name, *p.value, std::nullopt, p.mime});
        continue;
      }
      std::string bytes;
      std::optional<std::string> type = p.mime;
      if (p.b64) {
        auto decoded = base64::decode(*p.b64);
        if (!decoded)
          return std::unexpected(fmt::format("multipart part '{}': failed to decode b64", p.name));
        bytes = std::move(*decoded);
      } else {
        auto read = read_whole_file(*p.file_path);
        if (!read)
          return std::unexpected(
              fmt::format("multipart part '{}': failed to read file '{}'", p.name, *p.file_path));
        bytes = std::move(*read);
        // Guessed here because make_binary_part sees only `filename`: without this, "/data/a.csv"
        // with no `filename` would go out as application/octet-stream instead of text/csv.
        if (!type) type = guess_media_type(p.filename ? *p.filename : *p.file_path);
      }
      auto part = make_binary_part(std::move(bytes), p.filename, std::move(type));
      if (!part)
        return std::unexpected(fmt::format("multipart part '{}': {}", p.name, part.error()));
      part->name = p.name;
      out.push_back(std::move(*part));
    }
  }
  // Nothing can be refused any more; the parts are moved behind those the form already holds.
  for (auto& part : out) form.push_back(std::move(part));
  return {};
}

}  // namespace corvane::http_client
