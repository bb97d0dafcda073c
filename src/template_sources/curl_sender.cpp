/*
 * Sends one configured HTTP request through libcurl and returns its status and body as a JSON
 * object. CurlSender::send first flattens the request into an Exchange that owns its data, then
 * hands perform to core::run_blocking, because curl_easy_perform holds its thread until the
 * transfer ends. Failures at any stage, from a bad duration to a status outside 200 to 299, come
 * back as error text.
 */
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "config/types/http_request.hpp"
#include "core/duration_text.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/run_blocking.hpp"
#include "core/egress_curl.hpp"
#include "core/tls_policy_curl.hpp"
#include "core/unicode_text.hpp"
#include "template_sources/http_sender.hpp"

namespace corvane::template_sources {

namespace {

// Held by value so that the job can outlive the request it was built from. A timeout of 0 means
// that the option is not set.
struct Exchange {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::optional<std::string> user;
  std::optional<std::string> pass;
  long timeout_ms = 0;
  long connect_timeout_ms = 0;
  bool insecure = false;
};

struct Answer {
  long status = 0;
  std::string body;
};

// libcurl calls this once per received chunk. Returning a count other than the one offered would
// make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::expected<Answer, std::string> perform(const Exchange& ex) {
  static std::once_flag init;
  // libcurl's global setup has to precede the first handle, and concurrent first calls wait here
  // until it is done.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
  curl_slist* list = nullptr;
  for (const auto& h : ex.headers) list = curl_slist_append(list, h.c_str());
  // libcurl keeps the list by pointer, so this owner must live until curl_easy_perform returns.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);
  Answer answer;
  CURL* c = curl.get();
  // A request a configuration names is sent as the run's connection.
  core::CurlEgress egress;
  core::apply_egress_to_transfer(c, egress, false);
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  // Replaces just the method word. Setting a body below switches libcurl to POST, and this keeps a
  // PUT or PATCH under its own name.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  tls::apply_to_transfer(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (ex.body) {
    // The body is not copied by libcurl; it stays in ex for the whole call. The explicit size lets
    // a body with zero bytes go out in full.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
  }
  if (ex.user) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, ex.user->c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, ex.pass.value_or("").c_str());
  }
  if (ex.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ex.timeout_ms);
  if (ex.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ex.connect_timeout_ms);
  // Set after tls::apply_to_transfer because a later setopt of the same option replaces the
  // earlier one.
  if (ex.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    return std::unexpected(fmt::format(
        "HTTP request failed: {}", core::egress_failure_text(egress, curl_easy_strerror(code))));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// A missing text gives 0, which perform treats as "leave libcurl's default", and so does a written
// duration of zero.
std::expected<long, std::string> millis_of(const std::optional<std::string>& text,
                                           std::string_view field) {
  if (!text) return 0L;
  auto d = parse_duration(*text, http_durations);
  if (!d) return std::unexpected(fmt::format("invalid {} '{}': {}", field, *text, d.error()));
  const auto ms = d->whole_millis();
  // Capped at 2147483647, about 24.8 days, so the value fits a long of 32 bits too.
  return static_cast<long>(std::min<std::uint64_t>(ms, 0x7fffffff));
}

class CurlSender final : public HttpSender {
 public:
  boost::asio::awaitable<std::expected<boost::json::value, std::string>> send(
      const config::HttpRequest& request) const override {
    Exchange ex;
    ex.method = request.method.value_or("GET");
    ex.url = request.url;
    bool has_content_type = false;
    if (request.headers) {
      for (const auto& [name, value] : *request.headers) {
        // Remembered so that the JSON content type added below does not double one the
        // configuration set, in whatever letter case.
        has_content_type = has_content_type || text::equals_ascii_nocase(name, "content-type");
        ex.headers.push_back(name + ": " + value);
      }
    }
    if (request.body) {
      if (const auto* s = request.body->if_string()) {
        ex.body = std::string(*s);
      } else {
        ex.body = json::to_text(*request.body);
        if (!has_content_type) ex.headers.push_back("Content-Type: application/json");
      }
    }
    if (request.bearer_auth) ex.headers.push_back("Authorization: Bearer " + *request.bearer_auth);
    ex.user = request.user;
    ex.pass = request.pass;
    ex.insecure = request.accept_invalid_certs.value_or(false);
    auto timeout = millis_of(request.timeout, "timeout");
    if (!timeout) co_return std::unexpected(timeout.error());
    auto connect = millis_of(request.connect_timeout, "connect_timeout");
    if (!connect) co_return std::unexpected(connect.error());
    ex.timeout_ms = *timeout;
    ex.connect_timeout_ms = *connect;

    auto job = [ex = std::move(ex)] { return perform(ex); };
    auto done = co_await core::run_blocking(std::move(job));
    // Two layers of result: the outer one tells whether the job ran, the inner one whether the
    // transfer succeeded.
    if (!done) co_return std::unexpected(done.error().message);
    if (!*done) co_return std::unexpected(done->error());
    const Answer& answer = **done;
    if (answer.status < 200 || answer.status > 299) {
      co_return std::unexpected(fmt::format("unexpected HTTP status {}", answer.status));
    }
    boost::json::object out;
    out["status"] = answer.status;
    // A body that does not read as JSON is passed on as plain text instead of failing the request.
    if (auto parsed = json::read_json(answer.body)) {
      out["body"] = std::move(*parsed);
    } else {
      out["body"] = answer.body;
    }
    co_return boost::json::value(std::move(out));
  }
};

}  // namespace

std::shared_ptr<const HttpSender> make_curl_sender() { return std::make_shared<CurlSender>(); }

}  // namespace corvane::template_sources
