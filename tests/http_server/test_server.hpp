/*
 * Starts a complete server for each test and talks to it over real sockets. ServerFixture::start
 * fills in ServerOptions with callbacks that point back into the fixture, so a request passes from
 * send() through the server to StandInRunner, or to the detached and resume recorders, and the
 * test then inspects what was recorded. Those callbacks run on the runtime's worker threads, hence
 * the mutexes and atomics. Tear-down has a fixed order: held runs are let go, then the server
 * ends, then the runtime.
 */
#pragma once
// A server on 127.0.0.1 port 0 with a stand-in interface runner that records each run request,
// and a small blocking HTTP client for the tests.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"
#include "core/async_semaphore.hpp"
#include "core/runtime.hpp"
#include "http_server/server.hpp"

namespace corvane::http_server::testing {

struct Reply {
  unsigned status = 0;
  HeaderList headers;
  std::string body;

  // A missing field gives "<absent>", so that a test can tell it from a field that is present but
  // empty.
  std::string header(std::string_view name) const {
    auto value = find_header(headers, name);
    return value ? std::string(*value) : std::string("<absent>");
  }
};

// Each call opens its own connection and blocks until the answer is complete. A failed connect or
// read throws, which fails the calling test.
inline Reply send(std::uint16_t port, const std::string& method, const std::string& target,
                  const HeaderList& headers = {}, const std::string& body = {},
                  bool chunked = false) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1");
  // insert() keeps repeated names as separate fields, where set() would replace the earlier one.
  for (const auto& h : headers) request.insert(h.name, h.value);
  request.body() = body;
  // A POST or PUT with an empty body still declares a length of 0; a GET without a body sends no
  // length at all.
  if (chunked) {
    request.chunked(true);
  } else if (!body.empty() || method == "POST" || method == "PUT") {
    request.prepare_payload();
  }
  // A server that answers before the whole request has come closes soon after: the write may
  // then fail, and the answer is read all the same.
  boost::system::error_code write_failed;
  http::write(socket, request, write_failed);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The parser has a default size limit for bodies, which is lifted so that a long answer is not
  // cut off with an error.
  parser.body_limit(boost::none);
  // An answer to HEAD declares the length of a body that never comes; without the skip the read
  // would wait for it.
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser);
  Reply reply;
  auto message = parser.release();
  reply.status = message.result_int();
  for (const auto& field : message) {
    reply.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  reply.body = message.body();
  return reply;
}

// The ASSERT macros need a function that returns void, so a parse failure is recorded with EXPECT
// and the caller gets a null pointer.
inline std::shared_ptr<const config::IntegrationConfig> config_from_yaml(std::string_view yaml) {
  auto parsed = config::read_integration_config_yaml(yaml);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  if (!parsed) return nullptr;
  return std::make_shared<const config::IntegrationConfig>(std::move(*parsed));
}

// The runner stand-in: records every request and answers {"config":..., "interface":...}; while
// `hold` is set, runs wait at the gate until release() opens it for good.
class StandInRunner {
 public:
  StandInRunner() : gate_(std::make_shared<core::AsyncSemaphore>(0)) {}

  InterfaceRunner runner() {
    return [this](RunRequest request) -> boost::asio::awaitable<InterfaceReply> {
      std::shared_ptr<core::AsyncSemaphore> gate;
      {
        // The lock ends with this block, before the wait below: a std::mutex must not be held over
        // a suspension, as the coroutine may resume on another thread.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        gate = gate_;
      }
      // Read once per run: clearing hold later does not free a run that already waits, only
      // release() does.
      if (hold.load()) {
        // The gate has no permits: the wait ends when release() closes it.
        auto wait = gate->acquire();
        co_await std::move(wait);
      }
      InterfaceReply reply;
      reply.data = boost::json::object{{"config", request.config->name},
                                       {"interface", request.interface_name}};
      co_return reply;
    };
  }

  void release() { gate_->close(); }

  // Returns a copy made under the lock, so the caller can read it while further runs are being
  // recorded.
  std::vector<RunRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::optional<RunRequest> last() {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
  }

  std::atomic<bool> hold{false};

 private:
  std::shared_ptr<core::AsyncSemaphore> gate_;
  std::mutex mutex_;
  std::vector<RunRequest> requests_;
};

class ServerFixture : public ::testing::Test {
 protected:
  void start(std::vector<std::shared_ptr<const config::IntegrationConfig>> configs,
             std::function<void(ServerOptions&)> adjust = {}) {
    auto runtime = core::Runtime::create({.worker_threads = 2});
    // A failed ASSERT leaves only this function, so the members below it stay null; TearDown
    // allows for that.
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    stand_in_ = std::make_unique<StandInRunner>();
    configs_ = std::move(configs);
    ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.metrics_address = "127.0.0.1:0";
    options.configs = [this] { return configs_; };
    options.runner = stand_in_->runner();
    options.readiness = [this]() -> std::optional<std::size_t> {
      int n = ready_count_.load();
      if (n < 0) return std::nullopt;
      return static_cast<std::size_t>(n);
    };
    options.limits = ConnectionLimits{};
    // In effect no body limit, so tests that need one lower it through adjust.
    options.limits->max_body = std::numeric_limits<std::uint64_t>::max();
    options.metrics = make_request_metrics_registry();
    options.start_detached = [this](RunRequest request)
        -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      // This coroutine never suspends, so holding the lock through its whole body is sound.
      std::lock_guard lock(detached_mutex_);
      detached_.push_back(request.interface_name);
      if (detached_refusal_) co_return std::unexpected(*detached_refusal_);
      co_return "run-" + std::to_string(detached_.size());
    };
    options.resume = [this](std::string org, std::string token, std::string body)
        -> boost::asio::awaitable<JsonReply> {
      std::lock_guard lock(detached_mutex_);
      resumed_.push_back(org + "|" + token + "|" + body);
      co_return JsonReply{202, R"({"resumed":true})"};
    };
    // Runs after the defaults are set, so it can override them, and before the options are moved
    // into the server.
    if (adjust) adjust(options);
    // Taken after adjust, which may have replaced the registry, and before the move on the next
    // line empties the options.
    metrics_ = options.metrics;
    auto server = HttpServer::start(runtime_->io_context(), std::move(options));
    ASSERT_TRUE(server) << (server ? "" : server.error().text);
    server_ = std::move(*server);
  }

  void TearDown() override {
    // Runs waiting at the gate must be able to finish before the server goes, and the server uses
    // the runtime's io_context, so the runtime goes last.
    if (stand_in_) stand_in_->release();
    server_.reset();
    runtime_.reset();
  }

  std::uint16_t port() const { return server_->port(); }

  std::unique_ptr<core::Runtime> runtime_;
  std::unique_ptr<StandInRunner> stand_in_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::shared_ptr<const config::IntegrationConfig>> configs_;
  std::shared_ptr<MetricsRegistry> metrics_;
  // What the detached-run starter and the resume callback were handed.
  std::mutex detached_mutex_;
  std::vector<std::string> detached_;
  std::optional<std::string> detached_refusal_;
  std::vector<std::string> resumed_;
  // A negative value stands for "still starting"; zero or more is reported as the number of
  // configurations.
  std::atomic<int> ready_count_{-1};
};

}  // namespace corvane::http_server::testing
