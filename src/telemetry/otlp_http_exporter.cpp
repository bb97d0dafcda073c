#include "telemetry/otlp_http_exporter.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/tls_policy_curl.hpp"
#include "telemetry/otlp_encode.hpp"

namespace corvane::telemetry {

namespace {

constexpr std::size_t kKeptResponseBytes = 512;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t keep_response(char* data, std::size_t size, std::size_t count, void* user) {
  auto* kept = static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  if (kept->size() < kKeptResponseBytes) {
    kept->append(data, std::min(bytes, kKeptResponseBytes - kept->size()));
  }
  return bytes;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

class OtlpHttpExporter final : public SpanExporter {
 public:
  explicit OtlpHttpExporter(OtlpHttpOptions options) : options_(std::move(options)) {
    init_curl_once();
  }
  ~OtlpHttpExporter() override { shutdown(); }

  std::expected<void, std::string> export_spans(
      std::span<const SpanData> spans, std::chrono::steady_clock::time_point deadline) override {
    if (spans.empty()) return {};
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto limit = std::min(remaining, options_.request_timeout);
    if (limit.count() <= 0) return std::unexpected(std::string("export timed out"));
    return post(encode_export_request(options_.resource, spans), limit);
  }

  void shutdown() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    handle_ = nullptr;
    shut_down_ = true;
  }

 private:
  std::expected<void, std::string> post(const std::string& body, std::chrono::milliseconds limit) {
    if (shut_down_) return std::unexpected(std::string("exporter is shut down"));
    if (handle_ == nullptr) handle_ = curl_easy_init();
    if (handle_ == nullptr) return std::unexpected(std::string("cannot create an HTTP client"));
    // The handle is kept between batches so that the connection to the collector is reused.
    curl_easy_reset(handle_);

    HeaderList headers;
    bool listed = headers.add("Content-Type: " + std::string(kOtlpContentType)) &&
                  headers.add("Expect:");
    for (const auto& [name, value] : options_.headers) {
      listed = listed && headers.add(name + ": " + value);
    }
    if (!listed) return std::unexpected(std::string("out of memory building the request"));

    std::string response;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle_, CURLOPT_URL, options_.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    tls::apply_to_transfer(handle_);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, "corvane-otlp-exporter/3.11.0");
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &keep_response);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);

    const CURLcode code = curl_easy_perform(handle_);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
      std::string text = "cannot send spans to " + options_.url + ": " + curl_easy_strerror(code);
      if (error[0] != '\0') text += std::string(" (") + error + ")";
      return std::unexpected(std::move(text));
    }
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      return std::unexpected("the collector at " + options_.url + " answered HTTP " +
                             std::to_string(status) +
                             (response.empty() ? std::string() : ": " + response));
    }
    return {};
  }

  OtlpHttpOptions options_;
  CURL* handle_ = nullptr;
  bool shut_down_ = false;
};

}  // namespace

std::unique_ptr<SpanExporter> make_otlp_http_exporter(OtlpHttpOptions options) {
  return std::make_unique<OtlpHttpExporter>(std::move(options));
}

}  // namespace corvane::telemetry
