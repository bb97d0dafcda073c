#pragma once
// Input of the document kinds: the Base64 text of a file, decoded and bounded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace corvane::transform_formats {

// The file's bytes from the string at `path` (blank: the whole root), decoded by `encoding`
// ("base64" or "base64url", any case, outer white space ignored; both accept either alphabet).
std::expected<std::string, std::string> read_document_bytes(
    const std::string& path, const boost::json::value& root,
    const std::optional<std::string>& encoding, std::uint64_t bound);

}  // namespace corvane::transform_formats
