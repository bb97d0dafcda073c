#pragma once
// Saved test runs: "/v2/test/run" loads one saved HTTP request of an organization, resolves its
// {{name}} placeholders from the organization's hosted variables, sends it once, evaluates its
// assertions, stores the run in cx_test_runs (the ten newest per request kept) and answers the
// outcome. The stored request snapshot masks every value that came from an encrypted variable;
// the request sent carries the real values.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/http_request.hpp"
#include "telemetry/api_counter.hpp"
#include "validation/access.hpp"

namespace corvane::validation {

inline constexpr std::string_view kSecretMask = "********";

// The variables of one run: name (trimmed) to its value, or nothing when it cannot be resolved.
struct TestVariableCache {
  struct Entry {
    std::optional<std::string> value;
    bool secret = false;  // stored encrypted
  };
  std::map<std::string, Entry, std::less<>> entries;
};

// Looks a variable up: its value and whether it was stored encrypted, or nothing.
using TestVariableFetch = std::function<boost::asio::awaitable<std::optional<TestVariableCache::Entry>>(
    std::string organization, std::string environment, std::string name)>;

// The hosted variable of the control plane, decrypted with the sealed bundle's master key.
TestVariableFetch hosted_variable_fetch();

// A rendered text twice: as sent, and with secret values masked (for the stored snapshot).
struct RenderedText {
  std::string sent;
  std::string shown;
};
boost::asio::awaitable<RenderedText> render_test_variables(std::string text, std::string organization,
                                                           std::string environment,
                                                           TestVariableCache& cache,
                                                           const TestVariableFetch& fetch);

struct SavedTestRequest {
  std::string method = "GET";
  std::string url;
  std::string body_type = "none";
  std::string body;
  boost::json::value auth;
  boost::json::value headers;
  boost::json::value query_params;
};

struct BuiltTestRequest {
  config::HttpRequest request;
  boost::json::object snapshot;
  std::string final_url;
};
boost::asio::awaitable<BuiltTestRequest> build_test_request(SavedTestRequest saved, std::string organization,
                                                            std::string environment,
                                                            TestVariableCache& cache,
                                                            TestVariableFetch fetch);

struct AssertionOutcome {
  boost::json::array results;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
};
AssertionOutcome evaluate_test_assertions(const boost::json::value& assertions,
                                          const boost::json::value& response);

// The value unchanged unless it is a string holding JSON text; then the parsed value.
boost::json::value parse_json_text(const boost::json::value& value);

struct TestRunContext {
  std::shared_ptr<telemetry::ApiCounter> counter;
  std::string region = "unknown";
  // The managed platform's own public API host: runs against it count no configuration run.
  std::string platform_host;
  TestVariableFetch fetch_variable = hosted_variable_fetch();
};

boost::asio::awaitable<http_server::HttpResponse> handle_test_run(ConsoleRequest request,
                                                                  ConsoleAccess access,
                                                                  TestRunContext context);

}  // namespace corvane::validation
