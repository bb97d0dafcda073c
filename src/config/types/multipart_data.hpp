#pragma once
// The older `multipart_files` entries of an HTTP request: a file part or a text part.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

#define MULTIPART_FILE_FIELDS(F)                                                             \
  F(std::optional<std::string>, file_path, .doc("Path of a file whose bytes form the part")) \
  F(std::string, file_name, .doc("File name sent with the part"))                            \
  F(std::optional<std::string>, b64, .doc("Content in Base64, used without file_path"))      \
  F(std::optional<std::string>, mime_str, .doc("MIME type of the part"))                     \
  F(std::optional<std::string>, part_name, .doc("Form field name; the file name when absent"))
struct MultipartFile {
  CORVANE_RECORD_FIELDS(MULTIPART_FILE_FIELDS)
  bool operator==(const MultipartFile&) const = default;
};

#define MULTIPART_TEXT_FIELDS(F)                       \
  F(std::string, key, .doc("Form field name"))         \
  F(std::string, value, .doc("Text sent as the part")) \
  F(std::optional<std::string>, mime_str, .doc("MIME type of the text part"))
struct MultipartText {
  CORVANE_RECORD_FIELDS(MULTIPART_TEXT_FIELDS)
  bool operator==(const MultipartText&) const = default;
};

// Both records refuse unknown keys, so the keys of an entry decide which form it is.
struct MultipartData : std::variant<MultipartFile, MultipartText> {
  using variant::variant;
  static constexpr std::string_view choice_name = "MultipartData";
  bool operator==(const MultipartData&) const = default;
};

}  // namespace corvane::config
