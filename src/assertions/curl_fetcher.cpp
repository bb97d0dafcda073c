// The JWKS fetch over libcurl's easy interface. The engine has no shared outbound HTTP client yet,
// so the blocking transfer runs on the blocking pool of the caller's context.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

#include "assertions/jwks_cache.hpp"
#include "core/run_blocking.hpp"
#include "core/egress_curl.hpp"
#include "core/tls_policy_curl.hpp"

namespace corvane::assertions {

namespace {

struct Transfer {
  std::string body;
  std::string reason;
};

// libcurl calls this once per chunk, so the body grows by appending. Returning any count other
// than the one received makes libcurl stop the transfer with CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// The reason phrase from the last status line ("HTTP/1.1 404 Not Found").
size_t on_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  // One transfer can bring several status lines, for example an interim 100 before the final
  // response. Each one overwrites the reason, so the last one stands.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto first = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason starts at 13. The npos
    // check keeps first + 1 from wrapping round to 0. Without a second blank the reason is left
    // empty.
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    static_cast<Transfer*>(user)->reason =
        second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
  }
  return size * count;
}

// Holds the calling thread for the whole transfer. Only a failed transfer becomes an error here: a
// 404 is returned as a result, and fetch_jwks judges the status.
std::expected<HttpGetResult, HttpGetError> blocking_get(const std::string& url,
                                                        std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return std::unexpected(HttpGetError{HttpGetError::Kind::Transport, "cannot start a transfer"});
  Transfer transfer;
  char error[CURL_ERROR_SIZE] = {};
  // A key set a configuration names is fetched as the run's connection.
  core::CurlEgress egress;
  core::apply_egress_to_transfer(curl.get(), egress, false);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // A key set is only ever fetched over HTTP(S); other schemes (file, ftp, ...) are refused.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  tls::apply_to_transfer(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts; signals act on the whole process, and other
  // threads are running beside this transfer.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl wrote no detail and the generic text
    // for the code is used instead.
    const std::string text =
        core::egress_failure_text(egress, error[0] ? std::string(error) : curl_easy_strerror(code));
    // These codes are reported as BodyRead, which fetch_jwks words differently. Everything else is
    // Transport, including a timeout that strikes halfway through the body.
    const bool body = code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR ||
                      code == CURLE_PARTIAL_FILE || code == CURLE_BAD_CONTENT_ENCODING;
    return std::unexpected(
        HttpGetError{body ? HttpGetError::Kind::BodyRead : HttpGetError::Kind::Transport, text});
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return HttpGetResult{static_cast<unsigned>(status), std::move(transfer.reason),
                       std::move(transfer.body)};
}

class CurlJwksFetcher final : public JwksFetcher {
 public:
  boost::asio::awaitable<std::expected<HttpGetResult, HttpGetError>> get(
      std::string url, std::chrono::milliseconds timeout) override {
    // The job carries its own url and timeout, so the work on the other thread refers to nothing
    // in this coroutine.
    auto job = [url = std::move(url), timeout] { return blocking_get(url, timeout); };
    auto op = core::run_blocking(std::move(job));
    auto result = co_await std::move(op);
    // There are two layers of failure: this one means the job itself gave no result, while an
    // error from blocking_get travels inside the value and is returned unchanged below.
    if (!result) {
      co_return std::unexpected(
          HttpGetError{HttpGetError::Kind::Transport, result.error().message});
    }
    co_return std::move(*result);
  }
};

}  // namespace

std::shared_ptr<JwksFetcher> make_curl_jwks_fetcher() {
  // The function-local static runs the global set-up once, even under concurrent calls, and before
  // a fetcher from here can open a handle.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_shared<CurlJwksFetcher>();
}

}  // namespace corvane::assertions
