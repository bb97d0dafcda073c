/*
 * Finds the URL of the next page from the page just fetched, and merges the collected pages into
 * one result. advance_pagination keeps its state in the settings it is given, so markers, limits
 * and the page cap learned from one page apply to the next call. It tries the stop conditions
 * first, then a link in the body, then the Link header, and last the original URL with its
 * placeholders filled in. The URL is written only when it returns true. The page count is read
 * here but not changed, so the caller must keep it current between calls.
 */
#include "http_client/pagination.hpp"

#include "core/byte_encoding.hpp"
#include "http_client/body_decode.hpp"
#include "http_client/request_build.hpp"

namespace corvane::http_client {

namespace bj = boost::json;

namespace {

// A missing body reads as null. The static value lets a reference be returned in that case too;
// otherwise the reference lives only as long as the page.
const bj::value& page_body(const bj::value& page) {
  static const bj::value null_body;
  if (!page.is_object()) return null_body;
  const auto* body = page.get_object().if_contains("body");
  return body ? *body : null_body;
}

// Only integers count: a numeric string or a floating-point number gives nothing, as does an unset
// key or a missing path.
std::optional<std::int64_t> int_at(const bj::value& body, const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto found = get_json_path(body, *key);
  if (!found) return std::nullopt;
  if (found->is_int64()) return found->get_int64();
  if (found->is_uint64() && found->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(found->get_uint64());
  return std::nullopt;
}

std::string trim(std::string_view t) {
  const auto ws = " \t\r\n";
  const auto b = t.find_first_not_of(ws);
  // Text of blanks alone ends here, since substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return std::string(t.substr(b, t.find_last_not_of(ws) - b + 1));
}

// For example, `</a?p=9>; rel="last", </a?p=2>; rel="next"` gives `/a?p=2`.
std::optional<std::string> link_header_next(const bj::value& page) {
  if (!page.is_object()) return std::nullopt;
  const auto* headers = page.get_object().if_contains("headers");
  if (!headers || !headers->is_object()) return std::nullopt;
  const auto* link = headers->get_object().if_contains("link");
  // Lookup in a JSON object is case-sensitive, so both spellings are tried.
  if (!link || !link->is_string()) link = headers->get_object().if_contains("Link");
  if (!link || !link->is_string()) return std::nullopt;
  std::string_view text(link->get_string());
  std::size_t start = 0;
  // After a trailing comma, start equals the size; the empty last piece has no second part and is
  // passed over.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece = trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::vector<std::string> parts;
    std::size_t p = 0;
    for (;;) {
      auto semi = piece.find(';', p);
      parts.push_back(piece.substr(p, semi == std::string::npos ? std::string::npos : semi - p));
      if (semi == std::string::npos) break;
      p = semi + 1;
    }
    if (parts.size() >= 2) {
      auto target = trim(parts[0]);
      auto relation = trim(parts[1]);
      if (!target.empty() && relation.find("next") != std::string::npos && target.front() == '<' &&
          target.back() == '>')
        return target.substr(1, target.size() - 2);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

}  // namespace

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// For example, `/items?page=${page}&size=20` becomes `/items?size=20`, and `/items?page=${page}`
// becomes `/items`.
std::string strip_page_params(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q));
  const std::string_view query = url.substr(q + 1);
  std::string kept;
  bool any = false;
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    const auto piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (piece.find("${page}") == std::string_view::npos) {
      if (any) kept += '&';
      kept += piece;
      any = true;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return any ? out + "?" + kept : out;
}

bool advance_pagination(const bj::value& page, config::Pagination& s, std::string& url) {
  const bj::value& body = page_body(page);
  if (s.max_pages && s.no_pages >= *s.max_pages) return false;
  // A total reported by the body replaces the configured cap and is checked at once, so the page
  // that reports it can already be the last.
  if (auto total = int_at(body, s.max_pages_key)) {
    s.max_pages = static_cast<std::int32_t>(*total);
    if (s.no_pages >= *s.max_pages) return false;
  }
  if (auto limit = int_at(body, s.page_limit_key)) s.page_limit = static_cast<std::int32_t>(*limit);
  // An absent, null or empty payload ends the loop; any other value, even a scalar, counts as
  // data.
  if (s.payload_key) {
    auto items = get_json_path(body, *s.payload_key);
    if (!items || items->is_null()) return false;
    if (items->is_array() && items->get_array().empty()) return false;
    if (items->is_object() && items->get_object().empty()) return false;
  }
  // With this key set, the body link alone decides: without one the loop ends, and neither the
  // header nor the markers are tried.
  if (s.next_link_key) {
    auto link = get_json_path(body, *s.next_link_key);
    if (!link && s.next_link_key->starts_with("media."))
      link = get_json_path(body, std::string_view(*s.next_link_key).substr(6));
    if (link && link->is_string() && !link->get_string().empty()) {
      url = s.next_link_host.value_or("") + std::string(link->get_string());
      return true;
    }
    return false;
  }
  if (auto next = link_header_next(page)) {
    url = std::move(*next);
    return true;
  }
  bool page_given = false;
  if (auto next = int_at(body, s.page_next_key)) {
    s.page_marker = static_cast<std::int32_t>(*next);
    page_given = true;
  }
  if (s.next_cursor_key) {
    auto cursor = get_json_path(body, *s.next_cursor_key);
    if (!cursor || !cursor->is_string() || cursor->get_string().empty()) return false;
    std::string text(cursor->get_string());
    // The same cursor twice would fetch the same page again and again.
    if (s.cursor_marker && *s.cursor_marker == text) return false;
    s.cursor_marker = std::move(text);
  }
  if (s.max_cursor_key && s.cursor_marker) {
    auto last = get_json_path(body, *s.max_cursor_key);
    if (last && last->is_string() && last->get_string() == *s.cursor_marker) return false;
  }
  if (!s.original_url) return false;
  // Built from the original URL because the current one no longer holds the placeholders.
  std::string next;
  if (s.cursor_marker) {
    next = replace_all(*s.original_url, "${page}", percent_encode(*s.cursor_marker));
  } else {
    // The sum is unsigned so that overflow wraps instead of being undefined; a negative increment
    // still works, 5 and -1 giving 4.
    if (!page_given)
      s.page_marker = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.page_marker) +
                                                static_cast<std::uint32_t>(s.increment));
    next = replace_all(*s.original_url, "${page}", std::to_string(s.page_marker));
  }
  if (s.page_limit) next = replace_all(std::move(next), "${limit}", std::to_string(*s.page_limit));
  url = std::move(next);
  return true;
}

bj::value combine_pages(const std::vector<bj::value>& pages, const config::Pagination& s,
                        const bj::value& last) {
  // The merged status is the last collected page's status, a number like every page's.
  bj::object out;
  bj::value status = 200;
  bj::value headers = bj::object();
  bj::array items;
  if (pages.empty() && last.is_object()) {
    if (const auto* st = last.get_object().if_contains("status"); st && st->is_number())
      status = *st;
    if (const auto* h = last.get_object().if_contains("headers")) headers = *h;
  }
  for (const auto& page : pages) {
    if (!page.is_object()) continue;
    const auto& obj = page.get_object();
    // Status and headers are taken separately, so a page lacking one keeps the earlier page's
    // value for it.
    if (const auto* st = obj.if_contains("status"); st && st->is_number()) status = *st;
    if (const auto* h = obj.if_contains("headers")) headers = *h;
    const bj::value& body = page_body(page);
    // With the key `items`, bodies `{"items":[1,2]}` and `{"items":[3]}` merge into
    // `{"items":[1,2,3]}`. A payload that is not an array becomes one item, and a page without the
    // payload adds its whole body instead.
    std::optional<bj::value> found;
    if (s.payload_key) found = get_json_path(body, *s.payload_key);
    if (found) {
      if (found->is_array())
        for (const auto& item : found->get_array()) items.push_back(item);
      else
        items.push_back(*found);
    } else if (body.is_array()) {
      for (const auto& item : body.get_array()) items.push_back(item);
    } else if (!body.is_null()) {
      items.push_back(body);
    }
  }
  out["status"] = std::move(status);
  out["headers"] = std::move(headers);
  if (s.payload_key) {
    bj::object wrapped;
    wrapped[*s.payload_key] = std::move(items);
    out["body"] = std::move(wrapped);
  } else {
    out["body"] = std::move(items);
  }
  return out;
}

}  // namespace corvane::http_client
