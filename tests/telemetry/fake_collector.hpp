#pragma once
// A loopback HTTP server that stands in for an OTLP collector: it reads each request whole,
// answers with a fixed status and keeps what it received.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace corvane::telemetry::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class FakeCollector {
 public:
  explicit FakeCollector(int status = 200)
      : server_([this, status](const corvane::testing::SeenRequest& seen,
                               corvane::testing::Connection& connection) {
          connection.reply(status, "", {{"Connection", "close"}});
          connection.close_after = true;
          record(seen);
        }) {}

  std::string url(std::string_view path) const { return server_.url(path); }

  // Waits until `count` requests have arrived, then gives all received so far.
  std::vector<ReceivedRequest> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return requests_.size() >= count; });
    return requests_;
  }

  std::vector<ReceivedRequest> received() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(const corvane::testing::SeenRequest& seen) {
    ReceivedRequest request{seen.method, seen.target, {}, seen.body};
    for (const auto& [name, value] : seen.headers) request.headers[name] = value;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  // Last, so that its threads stop before the members they record into go.
  corvane::testing::FakeServer server_;
};

}  // namespace corvane::telemetry::testing
