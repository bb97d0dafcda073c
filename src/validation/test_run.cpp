#include "validation/test_run.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "core/base64.hpp"
#include "core/env_settings.hpp"
#include "core/json_write.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "http_client/http_action.hpp"
#include "managed_api/control_plane.hpp"
#include "managed_api/replies.hpp"
#include "postgres/pg_pool.hpp"
#include "records/record_value.hpp"
#include "template_sources/hosted_variables.hpp"

namespace corvane::validation {

namespace bj = boost::json;
namespace asio = boost::asio;
using http_server::HttpResponse;
using managed_api::bad_request_response;
using managed_api::forbidden_response;
using managed_api::json_reply;

#define TEST_RUN_PAYLOAD_FIELDS(F)                                                                 \
  F(std::string, organization_uuid, )                                                              \
  F(std::string, request_uuid, )                                                                   \
  F(std::optional<std::string>, environment, .none_when_short())                                   \
  F(std::optional<std::string>, user_uuid, .none_when_short())
struct TestRunPayload {
  CORVANE_RECORD_FIELDS(TEST_RUN_PAYLOAD_FIELDS)
};
CORVANE_RECORD_INFO(TestRunPayload, TEST_RUN_PAYLOAD_FIELDS, .skip_unknown())

namespace {

constexpr std::size_t kStoredBodyLimit = 262144;

HttpResponse test_run_error_response(unsigned status, std::string_view message) {
  return json_reply(status, json::to_text(bj::object{{"success", false}, {"msg", message}}));
}

// A statement the control plane refused: 500 with `head` and its text; one it could not take at
// all (an outage, whose text names the database's address) as every console endpoint answers it.
HttpResponse load_failure_response(std::string_view head, postgres::PgFailure failure) {
  if (failure.outage()) {
    return managed_api::store_failure_response(
        postgres::LookupFailure::of_database(std::move(failure)));
  }
  return test_run_error_response(500, std::string(head) + failure.message);
}

std::string text_member(const bj::object& row, std::string_view name, std::string_view fallback) {
  if (const auto* v = row.if_contains(name); v && v->is_string()) return std::string(v->get_string());
  return std::string(fallback);
}

void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string member_text(const bj::value& v, std::string_view name) {
  if (!v.is_object()) return {};
  const auto* m = v.get_object().if_contains(name);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// Header map in insertion order; a later insertion under the same exact name replaces the value.
struct HeaderMap {
  std::vector<std::pair<std::string, RenderedText>> entries;
  void set(std::string name, RenderedText value) {
    for (auto& e : entries) {
      if (e.first == name) {
        e.second = std::move(value);
        return;
      }
    }
    entries.emplace_back(std::move(name), std::move(value));
  }
};

// Assertions.
std::string value_text(const bj::value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return std::string(v.get_string());
  return json::to_text(v);
}

bool values_equal(const bj::value& a, const bj::value& b) {
  return a == b || value_text(a) == value_text(b);
}

std::optional<double> numeric(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (!v.is_string()) return std::nullopt;
  std::string text(text::trim_unicode_whitespace(v.get_string()));
  if (text.empty()) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool reads_as_uuid(std::string_view text) {
  text = text::trim_unicode_whitespace(text);
  return parse_uuid(text).has_value();
}

const bj::value* member(const bj::value* current, std::string_view name) {
  if (!current || !current->is_object()) return nullptr;
  return current->get_object().if_contains(name);
}

bj::value resolve_path(const bj::value& root, std::string_view path) {
  if (path.empty()) return nullptr;
  const bj::value* current = &root;
  std::size_t start = 0;
  while (start <= path.size() && current) {
    std::size_t dot = path.find('.', start);
    std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    start = dot == std::string_view::npos ? path.size() + 1 : dot + 1;
    if (segment.empty()) continue;
    const auto bracket = segment.find('[');
    std::string_view name = segment.substr(0, bracket);
    if (!name.empty()) current = member(current, name);
    std::string_view rest = bracket == std::string_view::npos ? std::string_view() : segment.substr(bracket);
    while (current && rest.starts_with('[')) {
      const auto close = rest.find(']');
      if (close == std::string_view::npos) break;
      std::string_view inner = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      bool digits = !inner.empty();
      {
        std::string_view d = inner.starts_with('+') ? inner.substr(1) : inner;
        digits = !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
      }
      if (digits) {
        auto index = env::parse_plain_u64(inner);
        if (!index || !current->is_array() || *index >= current->get_array().size()) {
          current = nullptr;
        } else {
          current = &current->get_array()[*index];
        }
      } else {
        while (!inner.empty() && (inner.front() == '\'' || inner.front() == '"')) inner.remove_prefix(1);
        while (!inner.empty() && (inner.back() == '\'' || inner.back() == '"')) inner.remove_suffix(1);
        current = member(current, inner);
      }
    }
  }
  return current ? *current : bj::value();
}

bool apply_operator(std::string_view op, const bj::value& actual, const bj::value& operand) {
  const std::string actual_text = value_text(actual);
  const std::string operand_text = value_text(operand);
  if (op == "is_not_null") return !actual.is_null();
  if (op == "is_null") return actual.is_null();
  if (op == "is_array") return actual.is_array();
  if (op == "is_equal_to") return values_equal(actual, operand);
  if (op == "is_not_equal_to") return !values_equal(actual, operand);
  if (op == "starts_with") return actual_text.starts_with(operand_text);
  if (op == "ends_with") return actual_text.ends_with(operand_text);
  if (op == "contains") {
    if (actual.is_array()) {
      for (const auto& e : actual.get_array())
        if (values_equal(e, operand)) return true;
      return false;
    }
    if (actual.is_object()) return actual.get_object().contains(operand_text);
    return actual_text.find(operand_text) != std::string::npos;
  }
  if (op == "regex") {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(operand_text, options);
    return re.ok() && RE2::PartialMatch(actual_text, re);
  }
  if (op == "is_uuid") return reads_as_uuid(actual_text);
  if (op == "is_less_than" || op == "is_greater_than") {
    auto a = numeric(actual);
    auto b = numeric(operand);
    if (!a || !b) return false;
    return op == "is_less_than" ? *a < *b : *a > *b;
  }
  return false;
}

std::string duration_bucket(std::uint64_t ms) { return std::string(telemetry::latency_bin(ms)); }

std::string host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return std::string(parsed->host());
}

bool same_host(std::string_view a, std::string_view b) {
  return !a.empty() && text::equals_ascii_nocase(a, b);
}

}  // namespace

bj::value parse_json_text(const bj::value& value) {
  if (!value.is_string()) return value;
  boost::system::error_code ec;
  auto parsed = bj::parse(value.get_string(), ec);
  return ec ? value : parsed;
}

TestVariableFetch hosted_variable_fetch() {
  return [](std::string organization, std::string environment,
            std::string name) -> asio::awaitable<std::optional<TestVariableCache::Entry>> {
    std::optional<template_sources::MasterKey> master;
    const auto* bundle = core::decrypted_config();
    auto key = managed_api::sealed_text(bundle, "mvkey");
    auto nonce = managed_api::sealed_text(bundle, "nonce");
    if (key && nonce) master = template_sources::MasterKey{*key, *nonce};
    template_sources::ManagedVariableQuery query;
    query.organization_uuid = std::move(organization);
    query.name = std::move(name);
    query.environment = std::move(environment);
    // The row's encryption flag decides the mask; look it up with the value.
    auto pool = managed_api::control_plane_pool();
    auto load = template_sources::load_managed_variable(pool, query, master);
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::nullopt;
    bool secret = false;
    if (pool) {
      auto flag = postgres::pg_query_json(
          *pool,
          "SELECT encrypted FROM cx_variables WHERE organization_uuid = $1::uuid AND name = $2::text "
          "AND encrypted = true LIMIT 1",
          {bj::value(query.organization_uuid), bj::value(query.name)});
      auto rows = co_await std::move(flag);
      // Unknown means masked: a value is shown only when it is known to be plain.
      secret = !rows || !rows->empty();
    }
    co_return TestVariableCache::Entry{std::move(*loaded), secret};
  };
}

asio::awaitable<RenderedText> render_test_variables(std::string text, std::string organization,
                                                    std::string environment, TestVariableCache& cache,
                                                    const TestVariableFetch& fetch) {
  RenderedText out;
  std::string_view rest = text;
  for (;;) {
    const auto open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.sent += rest;
      out.shown += rest;
      break;
    }
    out.sent += rest.substr(0, open);
    out.shown += rest.substr(0, open);
    std::string_view tail = rest.substr(open + 2);
    const auto close = tail.find("}}");
    if (close == std::string_view::npos) {
      out.sent += "{{";
      out.shown += "{{";
      rest = tail;
      continue;
    }
    const std::string_view raw = tail.substr(0, close);
    const std::string name(text::trim_unicode_whitespace(raw));
    auto it = cache.entries.find(name);
    if (it == cache.entries.end()) {
      auto lookup = fetch(organization, environment, name);
      auto fetched = co_await std::move(lookup);
      it = cache.entries.emplace(name, fetched.value_or(TestVariableCache::Entry{})).first;
    }
    if (it->second.value) {
      out.sent += *it->second.value;
      out.shown += it->second.secret ? std::string(kSecretMask) : *it->second.value;
    } else {
      const std::string kept = "{{" + std::string(raw) + "}}";
      out.sent += kept;
      out.shown += kept;
    }
    rest = tail.substr(close + 2);
  }
  co_return out;
}

asio::awaitable<BuiltTestRequest> build_test_request(SavedTestRequest saved, std::string organization,
                                                     std::string environment, TestVariableCache& cache,
                                                     TestVariableFetch fetch) {
  auto render = [&](std::string text) {
    return render_test_variables(std::move(text), organization, environment, cache, fetch);
  };
  auto url_op = render(saved.url);
  RenderedText url = co_await std::move(url_op);

  HeaderMap headers;
  const std::string type = member_text(saved.auth, "type");
  if (saved.auth.is_object()) {
    if (type == "basic") {
      auto user_op = render(member_text(saved.auth, "username"));
      auto user = co_await std::move(user_op);
      auto pass_op = render(member_text(saved.auth, "password"));
      auto pass = co_await std::move(pass_op);
      headers.set("Authorization", {"Basic " + base64::encode(user.sent + ":" + pass.sent),
                                    "Basic " + base64::encode(user.shown + ":" + pass.shown)});
    } else if (type == "bearer") {
      auto token_op = render(member_text(saved.auth, "token"));
      auto token = co_await std::move(token_op);
      if (!token.sent.empty()) headers.set("Authorization", {"Bearer " + token.sent, "Bearer " + token.shown});
    } else if (type == "apikey") {
      auto key_op = render(member_text(saved.auth, "key"));
      auto key = co_await std::move(key_op);
      auto value_op = render(member_text(saved.auth, "value"));
      auto value = co_await std::move(value_op);
      if (!key.sent.empty()) headers.set(key.sent, std::move(value));
    }
  }
  auto entries = [](const bj::value& list) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!list.is_array()) return out;
    for (const auto& e : list.get_array()) {
      if (!e.is_object()) continue;
      const auto* key = e.get_object().if_contains("key");
      if (!key || !key->is_string() || key->get_string().empty()) continue;
      out.emplace_back(std::string(key->get_string()), member_text(e, "value"));
    }
    return out;
  };
  for (auto& [k, v] : entries(saved.headers)) {
    auto key_op = render(k);
    auto key = co_await std::move(key_op);
    auto value_op = render(v);
    auto value = co_await std::move(value_op);
    headers.set(key.sent, std::move(value));
  }
  std::string query_sent, query_shown;
  for (auto& [k, v] : entries(saved.query_params)) {
    auto key_op = render(k);
    auto key = co_await std::move(key_op);
    auto value_op = render(v);
    auto value = co_await std::move(value_op);
    if (!query_sent.empty()) {
      query_sent += '&';
      query_shown += '&';
    }
    form_encode(query_sent, key.sent);
    query_sent += '=';
    form_encode(query_sent, value.sent);
    form_encode(query_shown, key.shown);
    query_shown += '=';
    form_encode(query_shown, value.shown);
  }
  std::string final_url = url.sent, shown_url = url.shown;
  if (!query_sent.empty()) {
    final_url += (url.sent.find('?') != std::string::npos ? "&" : "?") + query_sent;
    shown_url += (url.shown.find('?') != std::string::npos ? "&" : "?") + query_shown;
  }
  auto body_op = render(saved.body);
  RenderedText body = co_await std::move(body_op);

  BuiltTestRequest built;
  bj::object shown_headers;
  config::NameMap<std::string> sent_headers;
  for (auto& [name, value] : headers.entries) {
    shown_headers[name] = value.shown;
    sent_headers[name] = value.sent;
  }
  built.snapshot = bj::object{{"method", saved.method},
                              {"url", shown_url},
                              {"environment", environment},
                              {"headers", std::move(shown_headers)},
                              {"body", body.shown}};
  std::string method_upper = saved.method;
  for (auto& c : method_upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (method_upper != "GET" && saved.body_type != "none" && !body.sent.empty()) {
    if (saved.body_type == "json") {
      boost::system::error_code ec;
      auto parsed = bj::parse(body.sent, ec);
      built.request.body = ec ? bj::value(body.sent) : std::move(parsed);
    } else {
      built.request.body = bj::value(body.sent);
    }
  }
  built.request.url = final_url;
  built.request.method = saved.method;
  built.request.headers = std::move(sent_headers);
  built.final_url = std::move(final_url);
  co_return built;
}

AssertionOutcome evaluate_test_assertions(const bj::value& assertions, const bj::value& response) {
  AssertionOutcome out;
  if (!assertions.is_object()) return out;
  const auto* tests = assertions.get_object().if_contains("tests");
  if (!tests || !tests->is_array()) return out;
  for (const auto& test : tests->get_array()) {
    std::string path;
    std::string op = "is_not_null";
    bj::value operand = true;
    if (test.is_object()) {
      path = member_text(test, "value");
      for (const auto& m : test.get_object()) {
        if (m.key() == "description" || m.key() == "value") continue;
        op = std::string(m.key());
        operand = m.value();
        break;
      }
    }
    bj::value actual = resolve_path(response, path);
    const bool passed = apply_operator(op, actual, operand);
    std::string message;
    if (!passed) message = "expected " + op + " " + value_text(operand) + ", got " + value_text(actual);
    out.results.push_back(bj::object{{"value", path},
                                     {"condition", op},
                                     {"expected", operand},
                                     {"actual", actual},
                                     {"passed", passed},
                                     {"message", message}});
    (passed ? out.passed : out.failed) += 1;
  }
  return out;
}

asio::awaitable<HttpResponse> handle_test_run(ConsoleRequest request, ConsoleAccess access,
                                              TestRunContext context) {
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  if (!request.body) co_return bad_request_response("missing body");
  auto payload = records::read_record_from_value<TestRunPayload>(*request.body);
  if (!payload) co_return bad_request_response("invalid body");
  const std::string environment = payload->environment.value_or("production");
  auto granted = managed_api::granted_organization(*claims, payload->organization_uuid);
  if (!granted || (payload->user_uuid && *payload->user_uuid != claims->uuid)) {
    co_return forbidden_response();
  }
  // Every statement and lookup below is the granted organization's, in one form.
  payload->organization_uuid = granted->text;
  auto pool = managed_api::control_plane_pool();
  if (!pool) co_return test_run_error_response(500, "db pool unavailable");
  auto load = postgres::pg_query_json_typed(
      *pool,
      "SELECT method, url, headers, query_params, body_type, body, auth, assertions, collection_uuid "
      "FROM cx_test_requests WHERE uuid = $1::uuid AND organization_uuid = $2::uuid",
      {bj::value(payload->request_uuid), bj::value(payload->organization_uuid)});
  auto rows = co_await std::move(load);
  if (!rows) co_return load_failure_response("load failed: ", std::move(rows.error()));
  if (rows->empty() || !rows->front().is_object()) {
    co_return test_run_error_response(404, "test request not found");
  }
  const auto& row = rows->front().get_object();
  SavedTestRequest saved;
  saved.method = text_member(row, "method", "GET");
  saved.url = text_member(row, "url", "");
  saved.body_type = text_member(row, "body_type", "none");
  saved.body = text_member(row, "body", "");
  const std::string collection = text_member(row, "collection_uuid", "");
  auto column = [&](std::string_view name) {
    const auto* v = row.if_contains(name);
    return v ? parse_json_text(*v) : bj::value();
  };
  saved.headers = column("headers");
  saved.query_params = column("query_params");
  saved.auth = column("auth");
  bj::value assertions = column("assertions");

  TestVariableCache cache;
  auto build = build_test_request(std::move(saved), payload->organization_uuid, environment, cache,
                                  context.fetch_variable);
  BuiltTestRequest built = co_await std::move(build);

  const auto started_at = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  http_client::HttpCall call;
  call.managed_mode = true;
  auto send = http_client::paginate_http(built.request, std::move(call));
  auto outcome = co_await std::move(send);
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  const auto finished_at = std::chrono::system_clock::now();

  bj::value status;
  bj::value headers = bj::object();
  bj::value body;
  std::optional<std::string> error;
  if (outcome) {
    const auto* record = outcome->if_object();
    if (record) {
      if (const auto* s = record->if_contains("status"); s && (s->is_int64() || s->is_uint64())) {
        status = *s;
      } else if (s && s->is_string()) {
        std::int64_t code = 0;
        const std::string_view text = s->get_string();
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
        if (ec == std::errc() && end == text.data() + text.size()) status = code;
      }
      if (const auto* h = record->if_contains("headers")) headers = *h;
      if (const auto* b = record->if_contains("body")) {
        body = *b;
      } else if (const auto* b64 = record->if_contains("base64_bytes")) {
        body = *b64;
      }
    }
  } else {
    error = outcome.error().message;
  }
  bj::object response{{"status", status},
                      {"http_status", status},
                      {"duration_ms", duration_ms},
                      {"headers", headers},
                      {"body", body}};
  AssertionOutcome checked;
  if (!error) checked = evaluate_test_assertions(assertions, bj::value(response));
  const std::string run_status = error ? "error" : checked.failed == 0 ? "passed" : "failed";

  std::string body_text = body.is_null() ? std::string() : body.is_string() ? std::string(body.get_string())
                                                                             : json::to_text(body);
  const std::uint64_t size_bytes = body_text.size();
  bool truncated = false;
  if (body_text.size() > kStoredBodyLimit) {
    std::size_t cut = kStoredBodyLimit;
    while (cut > 0 && (static_cast<unsigned char>(body_text[cut]) & 0xC0) == 0x80) --cut;
    body_text.resize(cut);
    truncated = true;
  }
  const std::string run_uuid = to_string(new_uuid_v4());
  auto store = postgres::pg_query_json_typed(
      *pool,
      "INSERT INTO cx_test_runs (uuid, request_uuid, collection_uuid, organization_uuid, environment, "
      "triggered_by, triggered_by_user_uuid, status, http_status, latency_ms, response_size_bytes, "
      "request_snapshot, response_headers, response_body, response_truncated, assertion_results, "
      "assertions_passed, assertions_failed, error, started_at, finished_at) VALUES "
      "($1::uuid,$2::uuid,$3::uuid,$4::uuid,$5,'manual',$6::uuid,$7,$8::int,$9::int,$10::bigint, "
      "$11::jsonb,$12::jsonb,$13,$14,$15::jsonb,$16::int,$17::int,$18::text,$19::timestamptz,"
      "$20::timestamptz)",
      {bj::value(run_uuid), bj::value(payload->request_uuid), bj::value(collection),
       bj::value(payload->organization_uuid), bj::value(environment),
       payload->user_uuid ? bj::value(*payload->user_uuid) : bj::value(), bj::value(run_status), status,
       bj::value(duration_ms), bj::value(size_bytes), bj::value(built.snapshot), headers,
       bj::value(body_text), bj::value(truncated), bj::value(checked.results),
       bj::value(checked.passed), bj::value(checked.failed), error ? bj::value(*error) : bj::value(),
       bj::value(rfc3339::format_utc(started_at, rfc3339::Fraction::Micros, rfc3339::UtcMark::Z)),
       bj::value(rfc3339::format_utc(finished_at, rfc3339::Fraction::Micros, rfc3339::UtcMark::Z))});
  auto stored = co_await std::move(store);
  if (!stored) co_return load_failure_response("failed to record run: ", std::move(stored.error()));
  auto prune = postgres::pg_query_json(
      *pool,
      "DELETE FROM cx_test_runs WHERE request_uuid = $1::uuid AND organization_uuid = $3::uuid "
      "AND uuid NOT IN (SELECT uuid FROM cx_test_runs WHERE request_uuid = $1::uuid AND "
      "organization_uuid = $3::uuid ORDER BY created_at DESC LIMIT $2::int)",
      {bj::value(payload->request_uuid), bj::value(10), bj::value(payload->organization_uuid)});
  (void)co_await std::move(prune);

  if (context.counter) {
    telemetry::ApiCounterLabels labels{payload->organization_uuid, collection, environment,
                                         "managed", context.region, "internal"};
    telemetry::record_api_counter(*context.counter, "test_run", "count", labels);
    if (!same_host(host_of(built.final_url), context.platform_host)) {
      labels.origin = "test";
      telemetry::record_api_counter(*context.counter, "config_run", "count", labels);
      telemetry::record_api_counter(*context.counter, "config_run", "ms", labels, duration_ms);
      telemetry::record_api_counter(*context.counter, "config_run", duration_bucket(duration_ms), labels);
    }
  }
  bj::object answer{{"success", true},
                    {"run_uuid", run_uuid},
                    {"status", run_status},
                    {"http_status", status},
                    {"duration_ms", duration_ms},
                    {"assertions_passed", checked.passed},
                    {"assertions_failed", checked.failed},
                    {"assertions", std::move(checked.results)},
                    {"error", error ? bj::value(*error) : bj::value()}};
  co_return json_reply(200, json::to_text(answer));
}

}  // namespace corvane::validation
