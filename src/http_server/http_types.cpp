/*
 * Helpers for header lists and request targets. Header names are compared without regard to ASCII
 * case. Look-ups, trimming and URI splitting return views, not copies, so the text passed in must
 * outlive the results. Path and query are cut from the same remainder of the target.
 */
#include "http_server/http_types.hpp"

#include <algorithm>
#include <array>

#include "core/unicode_text.hpp"

namespace corvane::http_server {

namespace {

constexpr std::array<std::string_view, 6> kCredentialHeaders = {
    "authorization", "proxy-authorization", "cookie",
    "corvane-jwt",   "x-cx-mesh-token",     "x-api-key"};

}  // namespace

bool is_credential_header(std::string_view name) {
  return std::ranges::any_of(kCredentialHeaders, [name](std::string_view known) {
    return text::equals_ascii_nocase(name, known);
  });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The view points into the list: it dangles once this header is changed or removed.
    if (text::equals_ascii_nocase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void set_header(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers,
                [&](const HttpHeader& h) { return text::equals_ascii_nocase(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

namespace {
// Origin-form targets start with "/"; an absolute-form target carries scheme and authority first.
std::string_view path_and_query(std::string_view target) {
  auto scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find('/') > scheme) {
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return {};
    return rest.substr(slash);
  }
  return target;
}
}  // namespace

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string_view uri_path(std::string_view target) {
  auto pq = path_and_query(target);
  auto q = pq.find('?');
  auto path = q == std::string_view::npos ? pq : pq.substr(0, q);
  if (path.empty()) return "/";
  return path;
}

std::string_view uri_query(std::string_view target) {
  auto pq = path_and_query(target);
  // Only the first "?" splits: "/a?b?c" has the query "b?c".
  auto q = pq.find('?');
  if (q == std::string_view::npos) return {};
  return pq.substr(q + 1);
}

}  // namespace corvane::http_server
