#pragma once
// `corvane login`: the device-code login against the control plane's API. It asks for a device
// code, shows the user code and the verification link (opening it unless --no-browser), polls
// until the request is approved, denied or expired, and saves the issued key as credentials.json.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace corvane::program {

inline constexpr std::string_view kDefaultApiBase = "https://api.corvane.io";

// CORVANE_API_BASE without its trailing slashes, else the public address. The key and the device
// code travel to it, so plain http is accepted only for a loopback host.
std::expected<std::string, std::string> api_base_from_environment();

// One POST of a JSON body; the reply parsed as JSON whatever its status. Errors: the client's
// text, or "unexpected response from {url} (http {status})" for a reply that is not JSON.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> post_json(
    std::string url, boost::json::value body);

// The whole login; prints to `out`; the error is the one line the dispatcher prints after
// "Error: ".
boost::asio::awaitable<std::expected<void, std::string>> login_device_flow(bool no_browser,
                                                                           std::ostream& out);

}  // namespace corvane::program
