#pragma once
// Byte-to-text decoding for request data: lossy UTF-8, percent-escapes of URL-encoded forms, and
// charsets named by their web labels.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http_server {

// Percent-escapes decoded to their bytes ("+" read as a blank when asked); a "%" that starts no
// escape stays as it is.
std::string percent_decode_bytes(std::string_view text, bool plus_as_blank);

// application/x-www-form-urlencoded pairs: split on "&" (empty pieces skipped), name and value
// split at the first "=", "+" read as a blank, percent-escapes decoded, then lossy UTF-8.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view bytes);

// The bytes decoded from the charset `label` (web label, any case). A byte-order mark (UTF-8,
// UTF-16LE, UTF-16BE) wins over the label and is removed; an unknown label means UTF-8;
// undecodable sequences become U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view label);

}  // namespace corvane::http_server
