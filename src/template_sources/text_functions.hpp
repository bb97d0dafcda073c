#pragma once
// The text vocabulary of template pipelines: case styles, grouped numbers, extraction of e-mail
// addresses, domains and URLs, percent-encoding, reduction of HTML and Markdown to plain text,
// and digests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/template_value.hpp"

namespace corvane::template_sources {

// Words of a text: runs of alphanumeric characters, split further at lower-to-upper and
// letter-digit changes and before the last capital of an acronym ("XMLHttpRequest" gives XML,
// Http, Request).
std::vector<std::string> split_words(std::string_view text);

// Every maximal run of Unicode white space becomes one line feed when it holds one, else one
// blank; runs at either end are removed.
std::string collapse_whitespace(std::string_view text);

// The absolute value rounded to `decimals` digits (ties to even), grouped by threes from the
// right, with a leading minus for a negative non-zero number.
std::string format_grouped_number(double x, std::size_t decimals, std::string_view thousands,
                                  std::string_view point);

// The plain text of an HTML fragment (HTML5 parsing in a body context) and of CommonMark text.
std::string strip_tags(std::string_view html);
std::string strip_markdown(std::string_view markdown);

// Digest of the bytes by name ("sha1", "sha256", "sha384", "sha512"; trimmed, any case), or
// "unsupported hash algorithm '<name>' — use sha1, sha256, sha384 or sha512".
std::expected<std::string, std::string> digest_by_name(std::string_view bytes,
                                                       std::string_view algorithm);

// Applies a text filter (the case styles, number_format, the extract_ filters, the URI encoders
// and decoders, strip_tags, strip_markdown, hash). Nothing when the filter is not one of them.
std::optional<std::expected<templates::TemplateValue, std::string>> apply_text_filter(
    const templates::Filter& filter, const templates::TemplateValue& value);

}  // namespace corvane::template_sources
