#pragma once
// Requests as a listener receives them, each with the client it comes from, and pairs of client
// addresses with whether they are one network: the one table every reader of the client (the
// network policy and its rate limit, the connection cap, the shares of bodies, decodes, readers
// and login checks) is held to, in the tests of each of them.

#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

struct ClientCase {
  const char* label;
  std::string peer;
  // The request's X-Forwarded-For lines and X-Real-IP, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The proxies trusted (kProxies unless a case says otherwise).
  std::vector<std::string> trusted;
  std::string client;  // whom the request comes from
};

// A load balancer on loopback and a private network of proxies behind it.
inline const std::vector<std::string> kProxies = {"127.0.0.9/32", "10.0.0.0/8", "2001:db8:ff::/48"};

inline const std::vector<ClientCase>& client_cases() {
  using H = std::vector<std::pair<std::string, std::string>>;
  static const std::vector<ClientCase> cases = {
      {"untrusted peer, forged chain", "127.0.0.2", H{{"X-Forwarded-For", "9.9.9.9"}}, kProxies,
       "127.0.0.2"},
      {"untrusted peer, forged chain through the trusted proxy", "127.0.0.2",
       H{{"X-Forwarded-For", "9.9.9.9, 127.0.0.9"}}, kProxies, "127.0.0.2"},
      {"untrusted peer, forged X-Real-IP", "127.0.0.2", H{{"X-Real-IP", "9.9.9.9"}}, kProxies,
       "127.0.0.2"},
      {"no proxy trusted", "127.0.0.9", H{{"X-Forwarded-For", "9.9.9.9"}}, {}, "127.0.0.9"},
      {"trusted proxy, one hop", "127.0.0.9", H{{"X-Forwarded-For", "203.0.113.7"}}, kProxies,
       "203.0.113.7"},
      {"trusted proxy, entries its client wrote", "127.0.0.9",
       H{{"x-forwarded-for", "9.9.9.9 , 203.0.113.7"}}, kProxies, "203.0.113.7"},
      {"trusted proxy, several hops", "127.0.0.9",
       H{{"X-Forwarded-For", "9.9.9.9, 203.0.113.7, 10.1.1.1, 10.2.2.2"}}, kProxies,
       "203.0.113.7"},
      {"every hop trusted: the farthest", "127.0.0.9",
       H{{"X-Forwarded-For", "10.3.3.3, 10.1.1.1"}}, kProxies, "10.3.3.3"},
      {"a proxy's line after its client's", "127.0.0.9",
       H{{"X-Forwarded-For", "9.9.9.9"}, {"X-Forwarded-For", "203.0.113.7"}}, kProxies,
       "203.0.113.7"},
      {"malformed entry from the proxy", "127.0.0.9", H{{"X-Forwarded-For", "9.9.9.9, unknown"}},
       kProxies, "127.0.0.9"},
      {"malformed entry behind a trusted hop", "127.0.0.9",
       H{{"X-Forwarded-For", "9.9.9.9, 203.0.113.7:4711, 10.1.1.1"}}, kProxies, "10.1.1.1"},
      {"empty entry", "127.0.0.9", H{{"X-Forwarded-For", "9.9.9.9,"}}, kProxies, "127.0.0.9"},
      {"entry outside visible ASCII, X-Real-IP beside", "127.0.0.9",
       H{{"X-Forwarded-For", "9.9.9.9, 1.1.1.1\xC3\xA9"}, {"X-Real-IP", "9.9.9.9"}}, kProxies,
       "127.0.0.9"},
      {"trusted proxy's X-Real-IP", "127.0.0.9", H{{"X-Real-IP", "203.0.113.8"}}, kProxies,
       "203.0.113.8"},
      {"X-Real-IP beside a chain", "127.0.0.9",
       H{{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-IP", "9.9.9.9"}}, kProxies, "203.0.113.7"},
      {"malformed X-Real-IP", "127.0.0.9", H{{"X-Real-IP", "nobody"}}, kProxies, "127.0.0.9"},
      {"IPv6 proxy and client", "2001:db8:ff::1", H{{"X-Forwarded-For", "2001:db8:1::7"}},
       kProxies, "2001:db8:1::7"},
      {"IPv4-mapped proxy", "::ffff:127.0.0.9", H{{"X-Forwarded-For", "203.0.113.7"}}, kProxies,
       "203.0.113.7"},
      // An IPv4 client of a listener bound to "::" is the IPv4 address it carries.
      {"IPv4-mapped peer", "::ffff:127.0.0.2", H{{"X-Forwarded-For", "9.9.9.9"}}, kProxies,
       "127.0.0.2"},
      {"IPv4-mapped entry from the proxy", "127.0.0.9",
       H{{"X-Forwarded-For", "::ffff:203.0.113.7"}}, kProxies, "203.0.113.7"},
      {"IPv4-mapped X-Real-IP from the proxy", "127.0.0.9", H{{"X-Real-IP", "::ffff:203.0.113.8"}},
       kProxies, "203.0.113.8"},
  };
  return cases;
}

struct NetworkCase {
  const char* label;
  std::string first;
  std::string second;
  bool one_network;
};

inline const std::vector<NetworkCase>& network_cases() {
  static const std::vector<NetworkCase> cases = {
      {"IPv6 addresses of one /64", "2001:db8:1::1", "2001:db8:1:0:ffff:ffff:ffff:ff02", true},
      {"IPv6 addresses of two /64s", "2001:db8:1::1", "2001:db8:1:1::1", false},
      {"an IPv4-mapped address and its IPv4 address", "::ffff:127.0.0.2", "127.0.0.2", true},
      {"two IPv4 addresses", "127.0.0.2", "127.0.0.3", false},
  };
  return cases;
}

// `count` addresses of the IPv6 network 2001:db8:1::/64 (2001:db8:1::1 on), for a namespace of
// the test's own (own_network.hpp), and a client of another /64.
inline std::vector<std::string> one_ipv6_network(int count) {
  static const char* const kDigits = "0123456789abcdef";
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    std::string group;
    for (int rest = i; rest > 0; rest /= 16) group.insert(group.begin(), kDigits[rest % 16]);
    out.push_back("2001:db8:1::" + group);
  }
  return out;
}
inline constexpr const char* kOtherIpv6Network = "2001:db8:2::1";

// The addresses of `addresses` and kOtherIpv6Network as a loopback carries them.
inline std::vector<std::string> on_loopback(std::vector<std::string> addresses) {
  addresses.push_back(kOtherIpv6Network);
  for (auto& address : addresses) address += "/64";
  return addresses;
}

}  // namespace corvane::testing
