#pragma once
// Where a proxied login comes from. The broker behind the proxy sees every proxied client as the
// proxy's own loopback link, so the proxy files, for the local endpoint of its link to the broker
// ("127.0.0.1:53412"), the address of the client it carries; the broker's login checks look the
// link up and count the login under that client's address. Only the proxy files entries, and
// only for sockets it holds open, so no client can name the address it is counted under.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::mqtt_proxy {

// One filed link; the entry goes when this is destroyed or reset.
class LoginOrigin {
 public:
  LoginOrigin() = default;
  LoginOrigin(std::string link_endpoint, std::string client_address);
  LoginOrigin(LoginOrigin&& other) noexcept;
  LoginOrigin& operator=(LoginOrigin&& other) noexcept;
  ~LoginOrigin() { reset(); }

  void reset();

 private:
  std::string link_;
};

// The client address filed for the link whose proxy-side endpoint is `link_endpoint`; nothing
// for a connection the proxy does not hold (a client of the broker's own listener).
std::optional<std::string> login_origin(std::string_view link_endpoint);

}  // namespace corvane::mqtt_proxy
