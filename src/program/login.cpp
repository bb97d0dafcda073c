#include "program/login.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "core/env_settings.hpp"
#include "core/http_status.hpp"
#include "core/json_write.hpp"
#include "core/system_info.hpp"
#include "databases/connection.hpp"
#include "http_client/fetch.hpp"
#include "program/account.hpp"

namespace corvane::program {

namespace {

constexpr std::string_view kExpired =
    "that code expired before it was approved \u2014 run `corvane login` again";

const boost::json::value* at_pointer(const boost::json::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* found = value.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "; ";
    out += texts[i];
  }
  return out;
}

// Why the control plane did not start a login request.
std::string start_refusal(const boost::json::value& reply) {
  std::vector<std::string> texts;
  const auto* object = reply.if_object();
  const auto* data = object ? object->if_contains("data") : nullptr;
  if (data && data->is_object()) {
    for (const auto& member : data->get_object()) {
      if (!member.value().is_object()) continue;
      const auto& step = member.value().get_object();
      if (const auto* error = step.if_contains("error"); error && error->is_string()) {
        if (!error->get_string().starts_with("action '")) texts.emplace_back(error->get_string());
        continue;
      }
      if (const auto* errors = step.if_contains("errors"); errors && errors->is_array()) {
        for (const auto& e : errors->get_array()) {
          if (e.is_string()) texts.emplace_back(e.get_string());
        }
      }
    }
  }
  if (!texts.empty()) return joined(texts);
  const auto* errors = object ? object->if_contains("errors") : nullptr;
  if (errors && errors->is_object()) {
    for (const auto& member : errors->get_object()) {
      if (member.value().is_string()) texts.emplace_back(member.value().get_string());
    }
  } else if (errors && errors->is_string()) {
    texts.emplace_back(errors->get_string());
  }
  if (!texts.empty()) return joined(texts);
  return "the server did not start a login request";
}

std::string client_os() {
  utsname name{};
  if (::uname(&name) != 0) return "Linux";
  std::string os = name.sysname;
  if (name.release[0] != '\0') os += std::string(" ") + name.release;
  return os;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> api_base_from_environment() {
  std::string base(kDefaultApiBase);
  if (auto set = env::text_setting("CORVANE_API_BASE")) {
    while (!set->empty() && set->back() == '/') set->pop_back();
    if (!set->empty()) base = std::move(*set);
  }
  auto url = boost::urls::parse_absolute_uri(base);
  if (!url) return std::unexpected("CORVANE_API_BASE is not a URL: " + base);
  const std::string scheme(url->scheme());
  if (scheme == "https") return base;
  if (scheme == "http" && is_loopback_host(url->encoded_host())) {
    return base;
  }
  return std::unexpected(
      "CORVANE_API_BASE must be an https URL (plain http only for a loopback host): " + base);
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> post_json(
    std::string url, boost::json::value body) {
  http_client::FetchRequest request;
  request.reach = core::Reach::Node;  // the node's own call
  request.method = "POST";
  request.url = url;
  request.headers = {{"content-type", "application/json"}};
  request.body = json::to_text(body);
  request.timeout = std::chrono::seconds(20);
  request.max_body = 1024 * 1024;
  auto exchange = http_client::fetch(std::move(request));
  auto response = co_await std::move(exchange);
  if (!response) co_return std::unexpected(std::move(response.error().message));
  boost::system::error_code ec;
  auto parsed = boost::json::parse(response->body, ec);
  if (ec) {
    co_return std::unexpected("unexpected response from " + url + " (http " +
                              http_status::status_text(static_cast<unsigned>(response->status)) +
                              ")");
  }
  co_return std::move(parsed);
}

boost::asio::awaitable<std::expected<void, std::string>> login_device_flow(bool no_browser,
                                                                           std::ostream& out) {
  using Result = std::expected<void, std::string>;
  auto base = api_base_from_environment();
  if (!base) co_return std::unexpected(std::move(base.error()));

  if (auto existing = read_credentials()) {
    out << "Already connected to "
        << existing->organization_name.value_or(existing->organization_uuid)
        << " \u2014 logging in again will connect this machine with a new key.\n";
    out.flush();
  }

  const std::string& host = host_name();
  boost::json::object start;
  start["client_name"] = host.empty() ? std::string("unknown") : host;
  start["client_os"] = client_os();
  start["client_version"] = "3.11.0";
  auto starting = post_json(*base + "/accounts/device/start", boost::json::value(std::move(start)));
  auto reply = co_await std::move(starting);
  if (!reply) co_return std::unexpected("could not start login: " + reply.error());
  const auto* data = at_pointer(*reply, "/data/CreateRequest/data");
  if (data == nullptr) co_return std::unexpected(start_refusal(*reply));

  auto device_code = json_text_field(*data, "device_code");
  if (!device_code) co_return std::unexpected(std::string("the server did not return a device code"));
  auto user_code = json_text_field(*data, "user_code_display");
  if (!user_code) user_code = json_text_field(*data, "user_code");
  if (!user_code) co_return std::unexpected(std::string("the server did not return a user code"));
  auto link = json_text_field(*data, "verification_uri_complete");
  if (!link) link = json_text_field(*data, "verification_uri");
  if (!link) co_return std::unexpected(std::string("the server did not return a verification link"));
  std::uint64_t interval = json_u64_field(*data, "interval").value_or(5);
  if (interval == 0) interval = 1;
  const std::uint64_t expires_in = json_u64_field(*data, "expires_in").value_or(900);

  out << "\n  Confirm this code in your browser:  " << *user_code << "\n  " << *link << "\n\n";
  if (no_browser) {
    out << "  Waiting for approval\u2026\n";
  } else if (open_in_browser(*link)) {
    out << "  Opened your browser. Waiting for approval\u2026\n";
  } else {
    out << "  Open the link above on any device. Waiting for approval\u2026\n";
  }
  out.flush();

  // A deadline past the clock's range means no deadline.
  const auto now = std::chrono::system_clock::now();
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::time_point::max() - now);
  const bool bounded = expires_in < static_cast<std::uint64_t>(most.count());
  const auto deadline =
      bounded ? now + std::chrono::seconds(static_cast<std::int64_t>(expires_in)) : now;
  const std::string poll_url = *base + "/accounts/device/token";
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto wait = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      interval, static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 2))));
  const boost::json::value* poll = nullptr;
  boost::json::value polled;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (bounded && std::chrono::system_clock::now() > deadline) {
      co_return std::unexpected(std::string(kExpired));
    }
    boost::json::object body;
    body["device_code"] = *device_code;
    auto polling = post_json(poll_url, boost::json::value(std::move(body)));
    auto answer = co_await std::move(polling);
    if (!answer) continue;
    polled = std::move(*answer);
    poll = at_pointer(polled, "/data/Poll/data");
    if (poll == nullptr || !poll->is_object()) continue;
    const auto* status = poll->get_object().if_contains("status");
    if (status == nullptr || !status->is_string()) continue;
    const std::string_view word = status->get_string();
    if (word == "approved") break;
    if (word == "denied") co_return std::unexpected(std::string("that request was denied in the browser"));
    if (word == "expired") co_return std::unexpected(std::string(kExpired));
    if (word == "invalid") {
      co_return std::unexpected(std::string("the server does not recognise this login request"));
    }
    if (word == "consumed") {
      co_return std::unexpected(
          std::string("that code was already used \u2014 run `corvane login` again"));
    }
  }

  Credentials credentials;
  auto key = json_text_field(*poll, "api_key");
  if (!key) co_return std::unexpected(std::string("approved, but the server returned no key"));
  auto organization = json_text_field(*poll, "organization_uuid");
  if (!organization) {
    co_return std::unexpected(std::string("approved, but the server returned no organization"));
  }
  credentials.api_key = std::move(*key);
  credentials.organization_uuid = std::move(*organization);
  credentials.organization_name = json_text_field(*poll, "organization_name");
  credentials.created_at = databases::epoch_seconds_now();
  auto saved = save_credentials(credentials);
  if (!saved) co_return std::unexpected("connected, but could not save credentials: " + saved.error());

  out << "\n  Connected to "
      << credentials.organization_name.value_or(credentials.organization_uuid) << "\n"
      << "  Credentials written to " << saved->string() << "\n\n"
      << "  Next: corvane server --config-dir <your-configs>\n\n";
  out.flush();
  co_return Result{};
}

}  // namespace corvane::program
