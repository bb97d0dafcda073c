#pragma once
// Shared pieces of the gateway's tests: an in-process server with the WebSocket routes, a
// blocking WebSocket client on Beast, plain upgrade requests that read the refusal, and
// configurations built from JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "http_server/server.hpp"
#include "loading/config_registry.hpp"
#include "loading/config_store.hpp"
#include "plan/exec_plan.hpp"
#include "realtime/hub.hpp"
#include "realtime/router.hpp"
#include "runners/default_services.hpp"
#include "support/test_runtime.hpp"
#include "websocket/routes.hpp"
#include "websocket/settings.hpp"
#include "websocket/startup.hpp"

namespace corvane::websocket::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline std::shared_ptr<const config::IntegrationConfig> config_from(std::string_view text) {
  auto value = boost::json::parse(text);
  auto config = config::deserialize_integration_config_from_value(value);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  plan::compile_exec_plan(config->interfaces);
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

// Puts a configuration into the process's registry under `key`.
inline void load_config(const std::string& key, std::string_view json) {
  auto store = std::make_shared<loading::ConfigStore>();
  store->config = config_from(json);
  loading::config_registry().replace(key, std::move(store));
}

// The WebSocket system, started once per process on the test runtime.
inline void start_websocket_system() {
  static const bool started = [] {
    auto& io = corvane::testing::test_runtime().io_context();
    corvane::testing::run_on_test_runtime(init_websocket_system(io));
    return true;
  }();
  (void)started;
}

// A server with the WebSocket routes of one mode, on a free loopback port; `configs` are the
// configurations its listener serves beside them (whose `trusted_proxies` it trusts).
class GatewayServer {
 public:
  explicit GatewayServer(bool managed,
                         std::vector<std::shared_ptr<const config::IntegrationConfig>> configs = {}) {
    start_websocket_system();
    http_server::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.metrics_address = "off";
    options.configs = [configs = std::move(configs)] { return configs; };
    options.api_counter = counter_;
    options.websocket = build_ws_router(managed, runners::default_run_services(
                                                    managed ? RunMode::ManagedServer : RunMode::Server));
    auto server =
        http_server::HttpServer::start(corvane::testing::test_runtime().io_context(), std::move(options));
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    if (auto* router = realtime::pubsub_router()) links_before_ = router->link_count();
  }
  // The connections still open end on the runtime's threads: they are waited for, so that the
  // process does not exit while one winds down.
  ~GatewayServer() {
    server_.reset();
    auto* router = realtime::pubsub_router();
    for (int i = 0; router && i < 500 && router->link_count() > links_before_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;
  std::uint16_t port() const { return server_->port(); }
  std::shared_ptr<telemetry::ApiCounter> counter() const { return counter_; }

 private:
  std::shared_ptr<telemetry::ApiCounter> counter_ = std::make_shared<telemetry::ApiCounter>();
  std::unique_ptr<http_server::HttpServer> server_;
  std::size_t links_before_ = 0;
};

// The answer to an upgrade request that was not upgraded.
struct Refused {
  unsigned status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends a GET with the upgrade headers (or any method) and reads the whole answer.
inline Refused plain_request(std::uint16_t port, const std::string& target, Headers headers = {},
                             http::verb method = http::verb::get, bool upgrade = true) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (upgrade) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
  }
  for (auto& [name, value] : headers) request.set(name, value);
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code ec;
  http::read(socket, buffer, response, ec);
  return {response.result_int(), response.body()};
}

class Client {
 public:
  // Connects, or gives nothing when the upgrade is refused (`refusal` then holds the status).
  static std::unique_ptr<Client> open(std::uint16_t port, const std::string& target,
                                      Headers headers = {}, unsigned* refusal = nullptr,
                                      std::optional<std::string> subprotocol = std::nullopt) {
    auto client = std::unique_ptr<Client>(new Client());
    client->socket_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    client->socket_.set_option(ws::stream_base::decorator([headers, subprotocol](ws::request_type& r) {
      for (auto& [name, value] : headers) r.set(name, value);
      if (subprotocol) r.set(http::field::sec_websocket_protocol, *subprotocol);
    }));
    beast::error_code ec;
    client->socket_.handshake(client->response_, "127.0.0.1", target, ec);
    if (ec) {
      if (refusal) *refusal = client->response_.result_int();
      return nullptr;
    }
    return client;
  }
  ~Client() {
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).close(ignored);
    io_.restart();
    io_.run();
  }

  const ws::response_type& response() const { return response_; }

  void text(const std::string& frame) {
    socket_.text(true);
    socket_.write(asio::buffer(frame));
  }
  void binary(const std::string& frame) {
    socket_.binary(true);
    socket_.write(asio::buffer(frame));
  }
  // One message of `pieces` frames (the first and then continuation frames), `piece` each; false
  // when the server ended the connection before the last.
  bool fragmented(bool binary, const std::string& piece, std::size_t pieces) {
    socket_.binary(binary);
    beast::error_code ec;
    for (std::size_t i = 1; i <= pieces && !ec; ++i) {
      socket_.write_some(i == pieces, asio::buffer(piece), ec);
    }
    return !ec;
  }
  // Bytes written to the socket as they are, past the stream's own framing.
  void raw(std::string_view bytes) { asio::write(socket_.next_layer(), asio::buffer(bytes)); }
  // The reason the server gave with its Close frame, once the connection ended.
  ws::close_reason close_reason() const { return socket_.reason(); }

  // The next message, or nothing within the time (or once the connection ended). A read that
  // timed out stays pending: the next call goes on waiting for it. The default bound only ends
  // the wait for a message or close that must come; a check that nothing comes names its own.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 30s) {
    if (!reading_ && !closed_) {
      reading_ = true;
      buffer_.clear();
      socket_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
          closed_ = true;
        } else {
          ready_ = beast::buffers_to_string(buffer_.data());
        }
      });
    }
    io_.restart();
    io_.run_for(timeout);
    return std::exchange(ready_, std::nullopt);
  }
  boost::json::value next_json(std::chrono::milliseconds timeout = 30s) {
    auto text = next(timeout);
    EXPECT_TRUE(text) << "no frame arrived";
    return text ? boost::json::parse(*text) : boost::json::value();
  }
  bool closed() const { return closed_; }

 private:
  Client() = default;
  asio::io_context io_;
  ws::stream<tcp::socket> socket_{io_};
  ws::response_type response_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool closed_ = false;
  std::optional<std::string> ready_;
};

inline boost::json::value json(std::string_view text) { return boost::json::parse(text); }

}  // namespace corvane::websocket::testing
