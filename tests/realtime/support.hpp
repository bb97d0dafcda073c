#pragma once
// Shared pieces of the realtime tests: a runtime, the captured log, environment settings set for
// one test, the process's router and publisher (made once), and a loopback peer node that checks
// the mesh token, records what it receives and answers as the test scripts it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "realtime/hub.hpp"
#include "realtime/router.hpp"
#include "support/log_lines.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace corvane::realtime::testing {

using corvane::testing::LogLines;
using namespace std::chrono_literals;

inline core::Runtime& runtime() { return corvane::testing::test_runtime(); }

template <class T>
T run(boost::asio::awaitable<T> task) {
  return corvane::testing::run_on_test_runtime(std::move(task));
}

// Polls `done` until it holds or `limit` has passed (a bound that only ends the wait: a loaded
// machine may take seconds), and prints how long it took, labelled `what`.
template <class Pred>
bool eventually(Pred done, std::string_view what, std::chrono::milliseconds limit = 30s) {
  const auto start = std::chrono::steady_clock::now();
  bool held = done();
  while (!held && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(5ms);
    held = done();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << what << (held ? " after " : " not seen in ") << took.count() << " ms\n";
  return held;
}

// Sets (or, with nothing, unsets) environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The process's router and publisher link, made on first use.
inline Router& hub_router() {
  static Router* router = [] {
    if (!pubsub_router()) {
      auto made = Router::create();
      auto publisher = made->open_link(std::string(kServerPublisherId));
      set_pubsub_router(made);
      if (publisher) set_ws_publisher(*publisher);
    }
    return pubsub_router();
  }();
  return *router;
}

// A subscriber of the hub's router to the channels' topics.
inline std::shared_ptr<Link> subscriber(const std::vector<std::string>& topics) {
  auto link = hub_router().open_link("test-subscriber");
  EXPECT_TRUE(link.has_value());
  for (const auto& topic : topics) EXPECT_TRUE((*link)->subscribe(topic).has_value());
  return *link;
}

// What a link holds now, as payload texts.
inline std::vector<std::string> drain(Link& link) {
  std::vector<std::string> out;
  while (auto delivery = link.try_receive()) out.push_back(*delivery->message->payload);
  return out;
}

// A node of the mesh on loopback: answers scripted statuses, delays and bodies in order (then
// 200 "{}"), after checking the token as the receiving endpoints do.
class MeshPeer {
 public:
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
  };

  explicit MeshPeer(std::string token = "mesh-secret")
      : token_(std::move(token)), server_([this](const corvane::testing::SeenRequest& request,
                                                 corvane::testing::Connection& connection) {
          serve(request, connection);
        }) {}

  std::string authority() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }

  struct Received {
    std::string path;
    std::string token;
    std::string content_type;
    std::string body;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until `n` requests arrived or the time passed (a bound that only ends the wait).
  std::vector<Received> wait_for(std::size_t n, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (received().size() >= n) break;
      std::this_thread::sleep_for(5ms);
    }
    return received();
  }

 private:
  void serve(const corvane::testing::SeenRequest& request,
             corvane::testing::Connection& connection) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      received_.push_back({request.target, request.get("x-cx-mesh-token"),
                           request.get("content-type"), request.body,
                           std::chrono::steady_clock::now()});
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (request.get("x-cx-mesh-token") != token_) {
      connection.reply(401, "invalid mesh token");
      return;
    }
    if (answer.delay.count() > 0) {
      const auto end = std::chrono::steady_clock::now() + answer.delay;
      while (std::chrono::steady_clock::now() < end && !server_.stopping())
        std::this_thread::sleep_for(5ms);
    }
    connection.reply(answer.status, answer.body, {{"content-type", "application/json"}});
  }

  std::string token_;
  std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Received> received_;
  corvane::testing::FakeServer server_;
};

}  // namespace corvane::realtime::testing
