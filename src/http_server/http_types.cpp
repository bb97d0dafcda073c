#include "http_server/http_types.hpp"

#include <algorithm>
#include <array>

namespace corvane::http_server {

namespace {

constexpr std::array<std::string_view, 6> kCredentialHeaders = {
    "authorization", "proxy-authorization", "cookie",
    "corvane-jwt",   "x-cx-mesh-token",     "x-api-key"};

}  // namespace

bool is_credential_header(std::string_view name) {
  return std::ranges::any_of(kCredentialHeaders,
                             [name](std::string_view known) { return ascii_iequals(name, known); });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void set_header(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const HttpHeader& h) { return ascii_iequals(h.name, name); });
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
  auto q = pq.find('?');
  if (q == std::string_view::npos) return {};
  return pq.substr(q + 1);
}

}  // namespace corvane::http_server
