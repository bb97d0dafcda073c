#include "http_client/http_action.hpp"

#include <fmt/format.h>

#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "core/base64.hpp"
#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/unicode_text.hpp"
#include "http_client/answer_hold.hpp"
#include "http_client/body_decode.hpp"
#include "http_client/curl_engine.hpp"
#include "http_client/pagination.hpp"
#include "http_client/status_rule.hpp"
#include "transforms/run_result.hpp"
#include "telemetry/trace.hpp"

namespace corvane::http_client {

namespace asio = boost::asio;
namespace bj = boost::json;

// GCC 12 pairs the coroutine frame's sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

const std::string* header_value(const detail::ResponseHead& head, std::string_view name) {
  for (const auto& [n, v] : head.headers) {
    if (text::equals_ascii_nocase(n, name)) return &v;
  }
  return nullptr;
}

// An answer that declares its length within the bound holds it before its body is read, so that
// answers arriving at once are held whole or refused at their start, never all part-way.
std::optional<HttpFailure> hold_declared_length(const detail::ResponseHead& head, AnswerHold& held,
                                                std::size_t bound) {
  const std::string* length = header_value(head, "content-length");
  if (!length || length->empty()) return std::nullopt;
  std::uint64_t declared = 0;
  const char* end = length->data() + length->size();
  const auto [at, fault] = std::from_chars(length->data(), end, declared);
  if (fault != std::errc() || at != end || declared > bound) return std::nullopt;
  return held.grow_to(held.held() + declared);
}

asio::awaitable<HttpOutcome> read_event_stream(detail::Transfer& transfer, bj::object result,
                                               const config::HttpRequest& request,
                                               const HttpCall& call) {
  std::optional<TextDuration> idle;
  if (request.idle_timeout)
    if (auto parsed = parse_duration(*request.idle_timeout, http_durations)) idle = *parsed;
  const TextListener* listener = call.listener ? &call.listener : nullptr;
  const EventListener* events = call.event_listener ? &call.event_listener : nullptr;
  SseReader reader(listener, events);
  const std::size_t bound = answer_body_bound(call);
  AnswerHold& held = *call.answer_hold;
  const std::uint64_t held_before = held.held();
  for (;;) {
    std::expected<std::optional<std::string>, HttpFailure> chunk;
    if (idle) {
      auto op = transfer.next_chunk();
      auto raced = core::with_timeout(std::move(op), idle->to_chrono());
      auto outcome = co_await std::move(raced);
      if (!outcome)
        co_return std::unexpected(other_failure(fmt::format(
            "idle_timeout: no data for {}s (the connection was open but the server sent nothing)",
            idle->seconds)));
      chunk = std::move(*outcome);
    } else {
      auto op = transfer.next_chunk();
      chunk = co_await std::move(op);
    }
    if (!chunk) co_return std::unexpected(other_failure("stream: " + chunk.error().message));
    if (!*chunk) break;
    const auto fed = reader.feed(**chunk);
    if (!fed) co_return std::unexpected(other_failure("stream: " + fed.error()));
    // A stream's events are read and let go; what it assembles is held to the bound.
    if (reader.kept_bytes() > bound) co_return std::unexpected(body_too_large(bound));
    if (auto refused = held.grow_to(held_before + reader.kept_bytes()))
      co_return std::unexpected(std::move(*refused));
    if (*fed) break;
  }
  auto assembled = reader.finish();
  if (!assembled) co_return std::unexpected(other_failure(assembled.error()));
  result["body"] = std::move(*assembled);
  co_return bj::value(std::move(result));
}

// Reads the response of a started exchange into the action result.
asio::awaitable<HttpOutcome> read_http_response(detail::Transfer& transfer,
                                                const config::HttpRequest& request,
                                                const HttpCall& call, bool digest) {
  auto head_op = transfer.head();
  auto head = co_await std::move(head_op);
  if (!head) co_return std::unexpected(head.error());
  if (digest && head->status == 401) {
    const std::string* challenge = header_value(*head, "www-authenticate");
    if (!challenge)
      co_return std::unexpected(other_failure("The header 'www-authenticate' is missing."));
    const std::string lowered = text::ascii_lower(*challenge);
    if (lowered.find("digest") == std::string::npos)
      co_return std::unexpected(
          other_failure("the www-authenticate challenge is not a Digest challenge"));
  }

  bj::object result;
  result["status"] = head->status;
  result["headers"] = headers_to_json(head->headers);

  const std::string* content_type = header_value(*head, "content-type");
  if (content_type && !is_visible_header_text(*content_type)) content_type = nullptr;
  if (content_type && content_type->find("text/event-stream") != std::string::npos) {
    auto op = read_event_stream(transfer, std::move(result), request, call);
    co_return co_await std::move(op);
  }
  if (request.stream.value_or(false))
    CORVANE_DEBUG("corvane_utils::http",
                  "stream: true was set but the response is not text/event-stream; reading it as "
                  "a normal body so the content (often an error) is not lost");

  std::string body;
  const std::size_t bound = answer_body_bound(call);
  AnswerHold& held = *call.answer_hold;
  const std::uint64_t held_before = held.held();
  if (auto refused = hold_declared_length(*head, held, bound))
    co_return std::unexpected(std::move(*refused));
  for (;;) {
    auto op = transfer.next_chunk();
    auto chunk = co_await std::move(op);
    if (!chunk) {
      if (chunk.error().kind == FailureClass::BodyTooLarge) co_return std::unexpected(chunk.error());
      co_return std::unexpected(other_failure(chunk.error().message));
    }
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > bound) co_return std::unexpected(body_too_large(bound));
    if (auto refused = held.grow_to(held_before + body.size() + (*chunk)->size()))
      co_return std::unexpected(std::move(*refused));
    body += **chunk;
  }
  held.shrink_to(held_before + body.size());
  if (!text::is_valid_utf8(body)) {
    result["base64_bytes"] = base64::encode(body);
    co_return bj::value(std::move(result));
  }
  const auto format =
      request.data_type
          ? *request.data_type
          : transforms::classify_data_type(content_type ? *content_type : std::string());
  auto decoded = parse_body_as(body, format);
  if (!decoded) co_return std::unexpected(other_failure(decoded.error()));
  result["body"] = std::move(*decoded);
  co_return bj::value(std::move(result));
}

// Ends the request's span on every path out of the call.
class ClientSpan {
 public:
  explicit ClientSpan(telemetry::Span span) : span_(std::move(span)) {}
  ~ClientSpan() { span_.end(); }
  ClientSpan(const ClientSpan&) = delete;
  ClientSpan& operator=(const ClientSpan&) = delete;
  telemetry::Span& get() { return span_; }

 private:
  telemetry::Span span_;
};

// Scheme, host and port of a URL as written (lower-cased, the default port filled in), for telling
// whether a page stays with the configured host. Read by hand: page URLs may hold placeholders
// that a strict URL parser refuses.
std::string origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string out = scheme + "://" + std::string(authority);
  text::ascii_lower_in_place(out);
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  if (!has_port) out += scheme == "https" ? ":443" : ":80";
  return out;
}

// Keeps the running exchange attached to the caller's interrupt while the call runs.
class Attached {
 public:
  Attached(CallInterrupt* interrupt, detail::Transfer& transfer) : interrupt_(interrupt) {
    if (interrupt_) interrupt_->attach(&transfer);
  }
  ~Attached() {
    if (interrupt_) interrupt_->attach(nullptr);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CallInterrupt* interrupt_;
};

// Why the page's answer fails the call: the caller's rule, else the request's status rule.
std::optional<std::string> page_refusal(const config::HttpRequest& request, const HttpCall& call,
                                        const bj::value& page) {
  if (call.page_refusal) return call.page_refusal(page);
  auto refused = status_refusal(request.expect_status, page);
  if (!refused) return std::nullopt;
  return std::move(refused->message);
}

// A page answered with a status the caller does not accept fails the whole call, as that answer
// would fail an unpaged call: the pages before it are not returned as if they were all.
HttpFailure refused_page(int answered, std::string why, bj::value page) {
  HttpFailure failure = other_failure("page " + std::to_string(answered) + ": " + why);
  failure.answer = std::move(page);
  return failure;
}

// Whether an accepted page's items go into the merged result: a page outside 200 to 299 that
// the caller accepts (304, or a status its `expect_status` names) adds none.
bool collected_page(const bj::value& page) {
  const auto* status = page.is_object() ? page.get_object().if_contains("status") : nullptr;
  if (!status || !(status->is_int64() || status->is_uint64())) return true;
  const auto code =
      status->is_int64() ? status->get_int64() : static_cast<std::int64_t>(status->get_uint64());
  return code >= 200 && code <= 299;
}

}  // namespace

void CallInterrupt::interrupt() {
  interrupted_ = true;
  if (running_) running_->interrupt();
}

void CallInterrupt::attach(detail::Transfer* transfer) {
  running_ = transfer;
  if (running_ && interrupted_) running_->interrupt();
}

asio::awaitable<HttpOutcome> execute_http_request(const config::HttpRequest& request,
                                                  HttpCall call, bool with_credentials) {
  if (!call.answer_hold) call.answer_hold = std::make_shared<AnswerHold>(call.owner);
  auto prepared = prepare_request(request, call, with_credentials);
  if (!prepared) co_return std::unexpected(prepared.error());
  // One client span per request, named by the configured URL; the service receives its context.
  telemetry::StartOptions span_options;
  span_options.kind = telemetry::SpanKind::Client;
  span_options.scope = "corvane/client";
  if (call.trace_parent) span_options.parent = *call.trace_parent;
  ClientSpan span(telemetry::start_span(request.url, std::move(span_options)));
  telemetry::inject_headers(span.get().context(),
                            [&](std::string_view name, std::string_view value) {
                              prepared->headers.emplace_back(std::string(name), std::string(value));
                            });
  const bool digest = prepared->digest.has_value();
  auto executor = co_await asio::this_coro::executor;
  auto transfer = detail::Transfer::start(executor, std::move(*prepared));
  if (!transfer) co_return std::unexpected(transfer.error());
  const Attached attached(call.interrupt, *transfer);
  auto op = read_http_response(*transfer, request, call, digest);
  auto outcome = co_await std::move(op);
  // The digest exchange reports every fault, transport ones included, as its own.
  if (!outcome && digest) outcome.error().kind = FailureClass::Other;
  co_return outcome;
}

asio::awaitable<HttpOutcome> paginate_http_kept(const config::HttpRequest& request,
                                                HttpCall call) {
  if (!request.pagination) {
    auto op = execute_http_request(request, std::move(call));
    co_return co_await std::move(op);
  }
  auto op = paginate_http(request, std::move(call));
  co_return co_await std::move(op);
}

asio::awaitable<HttpOutcome> paginate_http(config::HttpRequest request, HttpCall call) {
  if (!request.pagination) {
    auto op = execute_http_request(request, std::move(call));
    co_return co_await std::move(op);
  }
  // Every page holds into one hold, the pages together within the paged call's bound.
  if (!call.answer_hold) call.answer_hold = std::make_shared<AnswerHold>(call.owner);
  call.answer_hold->bound_call(paged_answer_bound());
  config::Pagination settings = *request.pagination;
  std::string url = request.url;
  const std::string home = origin_of(request.url);
  std::vector<bj::value> pages;
  if (url.find("${page}") != std::string::npos) {
    settings.original_url = url;
    settings.page_marker = settings.page_start;
    settings.no_pages = 1;
    if (!settings.next_cursor_key)
      url = replace_all(url, "${page}", std::to_string(settings.page_marker));
    else
      url = strip_page_params(url);
    if (settings.page_limit)
      url = replace_all(url, "${limit}", std::to_string(*settings.page_limit));
  }
  for (int answered = 1;; ++answered) {
    config::HttpRequest page_request = request;
    page_request.url = url;
    // Links taken from responses may lead anywhere: credentials stay with the configured host.
    const bool same_host = answered == 1 || origin_of(url) == home;
    auto op = execute_http_request(page_request, call, same_host);
    auto page = co_await std::move(op);
    if (!page) co_return std::unexpected(page.error());
    if (auto refused = page_refusal(request, call, *page))
      co_return std::unexpected(refused_page(answered, std::move(*refused), std::move(*page)));
    if (collected_page(*page)) pages.push_back(*page);
    if (!advance_pagination(*page, settings, url)) co_return combine_pages(pages, settings, *page);
    settings.no_pages += 1;
    if (settings.no_pages > kMaxPages)
      co_return std::unexpected(other_failure("Pagination exceeded maximum pages (1000)"));
  }
}

asio::awaitable<HttpOutcome> send_http_request(config::HttpRequest request, HttpCall call) {
  call.listener = nullptr;
  call.event_listener = nullptr;
  auto op = paginate_http(std::move(request), std::move(call));
  co_return co_await std::move(op);
}

}  // namespace corvane::http_client
