#pragma once
// The older `multipart_files` entries of an HTTP request: a file part or a text part.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

#define MULTIPART_FILE_FIELDS(F)                                                                   \
  F(std::optional<std::string>, file_path, )                                                       \
  F(std::string, file_name, )                                                                      \
  F(std::optional<std::string>, b64, )                                                             \
  F(std::optional<std::string>, mime_str, )                                                        \
  F(std::optional<std::string>, part_name, )
struct MultipartFile {
  CORVANE_RECORD_FIELDS(MULTIPART_FILE_FIELDS)
  bool operator==(const MultipartFile&) const = default;
};

#define MULTIPART_TEXT_FIELDS(F)                                                                   \
  F(std::string, key, )                                                                            \
  F(std::string, value, )                                                                          \
  F(std::optional<std::string>, mime_str, )
struct MultipartText {
  CORVANE_RECORD_FIELDS(MULTIPART_TEXT_FIELDS)
  bool operator==(const MultipartText&) const = default;
};

// Both records refuse unknown keys, so the keys of an entry decide which form it is.
struct MultipartData : std::variant<MultipartFile, MultipartText> {
  using variant::variant;
  static constexpr std::string_view choice_name = "MultipartData";
  static const SchemaDocs schema_docs;
  bool operator==(const MultipartData&) const = default;
};

}  // namespace corvane::config
