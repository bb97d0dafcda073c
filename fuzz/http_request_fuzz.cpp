// libFuzzer target for what a request's head gives the run: the parts of the input are the request
// target, the x-forwarded-for and x-real-ip values, the trusted proxy entries (one a line) and
// the peer address. Path and query split the target, the query reads into UTF-8 pairs, the client
// address is one of the addresses the request or the socket named, and the 404 answer is UTF-8
// JSON whatever bytes the target holds.

#include <algorithm>
#include <string>
#include <vector>

#include "core/ip_address.hpp"
#include "core/json_read.hpp"
#include "core/unicode_text.hpp"
#include "fuzz_support.hpp"
#include "http_server/client_address.hpp"
#include "http_server/http_types.hpp"
#include "http_server/responses.hpp"
#include "http_server/text_decoding.hpp"

namespace hs = corvane::http_server;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 5);
  const std::string_view target = parts[0];

  const auto path = hs::uri_path(target);
  const auto query = hs::uri_query(target);
  check(!path.empty(), "empty path", target);
  check(query.size() <= target.size(), "query longer than the target", target);
  for (const auto& [name, value] : hs::parse_form_pairs(query)) {
    check(corvane::text::is_valid_utf8(name) && corvane::text::is_valid_utf8(value),
          "query pair is not UTF-8", target);
  }
  const auto answer = hs::route_not_found_response("GET", target);
  check(corvane::text::is_valid_utf8(answer.body) && corvane::json::read_json(answer.body),
        "404 body is not UTF-8 JSON", answer.body);

  std::vector<std::string> entries;
  std::string_view list = parts[3];
  while (!list.empty()) {
    const auto nl = list.find('\n');
    entries.emplace_back(list.substr(0, nl));
    if (nl == std::string_view::npos) break;
    list.remove_prefix(nl + 1);
  }
  auto trusted = hs::TrustedProxies::parse(entries);
  if (!trusted) {
    check(!trusted.error().empty(), "empty trusted proxy error");
    trusted = hs::TrustedProxies{};
  }
  hs::HeaderList headers;
  if (!parts[1].empty()) headers.push_back({"X-Forwarded-For", std::string(parts[1])});
  if (!parts[2].empty()) headers.push_back({"x-real-ip", std::string(parts[2])});
  const hs::SocketPeer peer{parts[4].empty() ? std::string("10.0.0.1") : std::string(parts[4]),
                            40000};
  const auto info = hs::client_ip(headers, peer, *trusted);
  const auto& chain = info.forwarded_chain;
  check(info.socket == peer.ip, "socket address changed", info.socket);
  // An address names the client as the client's text gives it: an IPv4-mapped one as its IPv4.
  const auto names_client = [&](std::string_view address) {
    return info.client == corvane::core::client_address_text(address);
  };
  check(names_client(info.socket) || std::any_of(chain.begin(), chain.end(), names_client) ||
            (info.real_ip && names_client(*info.real_ip)),
        "client address named by nobody", info.client);
  if (!trusted->contains(peer.ip)) {
    check(names_client(info.socket), "client taken from an untrusted peer's headers", info.client);
  }
  return 0;
}
