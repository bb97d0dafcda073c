#pragma once
// The egress policy (egress.hpp) on a libcurl transfer of a run: every socket the transfer opens
// (each address it tries, a redirect's, a proxy's) is checked first, the node's proxy settings
// and their login are left to the node (a run goes direct unless its own settings name a proxy),
// and no .netrc file is read. Only for the libraries that link libcurl.

#include <sys/socket.h>

#include <optional>
#include <string>

#include <curl/curl.h>

#include "core/egress.hpp"

namespace corvane::core {

// What the checks of one transfer share: whose it is, and the first refusal.
struct CurlEgress {
  Reach reach = Reach::Run;
  std::optional<std::string> refusal;
};

// Whether the policy refuses the socket to `address` (its first refusal then kept).
inline bool egress_refuses(CurlEgress& egress, const curl_sockaddr& address) {
  auto refused = egress_refusal(&address.addr, address.addrlen, egress.reach);
  if (!refused) return false;
  if (!egress.refusal) egress.refusal = std::move(refused);
  return true;
}

inline curl_socket_t open_egress_socket(void* user, curlsocktype, curl_sockaddr* address) {
  if (egress_refuses(*static_cast<CurlEgress*>(user), *address)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// `egress` must outlive the transfer; `names_proxy`: the transfer sets a proxy of its own.
// Returns whether the policy applies to the transfer.
inline bool apply_egress_to_transfer(CURL* easy, CurlEgress& egress, bool names_proxy) {
  if (!egress_checked(egress.reach)) return false;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_egress_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &egress);
  if (!names_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  return true;
}

// The failure text of a transfer that failed: the policy's refusal when it refused a socket.
inline std::string egress_failure_text(const CurlEgress& egress, std::string curl_text) {
  return egress.refusal ? *egress.refusal : std::move(curl_text);
}

}  // namespace corvane::core
