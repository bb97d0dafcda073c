#pragma once
// A plain-HTTP server on 127.0.0.1 for the fetch tests: answers each request by its path from a
// fixed table and counts the requests per path. One request per connection.

#include <map>
#include <mutex>
#include <string>

#include "support/loopback_server.hpp"

namespace corvane::template_sources::testing {

class FakeHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit FakeHttpServer(std::map<std::string, Reply> replies)
      : replies_(std::move(replies)),
        server_([this](const corvane::testing::SeenRequest& seen,
                       corvane::testing::Connection& connection) {
          Reply reply{404, "{}"};
          {
            std::lock_guard guard(lock_);
            ++counts_[seen.target];
            bodies_[seen.target] = seen.body;
            if (auto it = replies_.find(seen.target); it != replies_.end()) reply = it->second;
          }
          connection.reply(reply.status, reply.body,
                           {{"Content-Type", "application/json"}, {"Connection", "close"}});
          connection.close_after = true;
        }) {}

  std::string url(std::string_view path) const { return server_.url(path); }

  int count(const std::string& path) {
    std::lock_guard guard(lock_);
    return counts_[path];
  }

  // The body of the last request to the path.
  std::string last_body(const std::string& path) {
    std::lock_guard guard(lock_);
    return bodies_[path];
  }

 private:
  std::map<std::string, Reply> replies_;
  std::mutex lock_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> bodies_;
  // Last, so that its threads stop before the members they use go.
  corvane::testing::FakeServer server_;
};

}  // namespace corvane::template_sources::testing
