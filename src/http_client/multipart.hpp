#pragma once
// The parts of a multipart/form-data body from the three sources of an HTTP request: the
// `multipart_form` map, the older `multipart_files` list and the `multipart` part list.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types/http_request.hpp"

namespace corvane::http_client {

struct FormPart {
  std::string name;
  std::string bytes;
  std::optional<std::string> file_name;
  std::optional<std::string> media_type;
  bool operator==(const FormPart&) const = default;
};

using Form = std::vector<FormPart>;

// Appends the parts of `multipart_form`, then `multipart_files`, then `multipart`. In a managed
// run mode a file path is refused. The first fault ends the whole form.
std::expected<void, std::string> add_multipart_parts(Form& form, const config::HttpRequest& request,
                                                     bool managed_mode);

// The registered media type of a file name's extension, or "application/octet-stream".
std::string guess_media_type(std::string_view file_name);

// A media type the client accepts: a type and subtype token, parameters allowed.
bool valid_media_type(std::string_view text);

}  // namespace corvane::http_client
