#pragma once
// A flood of wrong-password logins from one client address and the right login's wait for its
// CONNACK from another, against a `corvane server` whose password file holds kUser with
// kPassword; for the process tests of the login checks.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mqtt/support.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::mqtt::testing {

namespace login_flood {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
}  // namespace login_flood

using namespace login_flood;

inline constexpr std::string_view kSuccessConnack{"\x20\x02\x00\x00", 4};
inline constexpr std::string_view kUser = "5b3c1f0e-7d2a-4c8b-9e61-0a4f2d8c3b17";
inline constexpr std::string_view kPassword = "right-password";
inline constexpr const char* kFloodAddress = "127.0.0.2";
inline constexpr const char* kHonestAddress = "127.0.0.1";
// More flooding connections than one address may have checked and queued together (the share
// plus its queue of 32), so that the flood also meets the refusal past its bound. Each thread
// sends its next CONNECT once the last is answered, at most one every 200 ms: up to 320 a
// second, what the probe that found the fault sent (2,000-3,000 in 6 s), and several times what
// the node's processors can check at bcrypt's cost. Unpaced, the refusals past the bound come
// back so fast that the flood turns into one of connections (tens of thousands a second), whose
// accepting and logging then load the processors whatever the login checks do.
inline constexpr int kFloodThreads = 64;
inline constexpr auto kFloodPace = 200ms;

// A password file in `dir` holding kUser with kPassword hashed at bcrypt's `cost`.
inline std::expected<std::filesystem::path, std::string> write_login_file(
    const std::filesystem::path& dir, int cost) {
  const auto hash = transform_formats::bcrypt_hash(kPassword, cost);
  if (!hash) return std::unexpected(hash.error());
  const auto file = dir / "passwords";
  std::ofstream(file) << kUser << ':' << *hash << '\n';
  return file;
}

// Wrong-password logins from one address, as fast as the server answers them, until stopped.
// Each one's outcome is counted apart: admitted (a success CONNACK: never allowed), refused (a
// failure CONNACK, checked or "server busy"), or unanswered (the connection closed, or no CONNACK
// within the read bound: allowed, as a loaded machine may be too slow for the broker's CONNECT
// deadline or the listen backlog).
class WrongPasswordFlood {
 public:
  explicit WrongPasswordFlood(int port) {
    for (int t = 0; t < kFloodThreads; ++t) {
      threads_.emplace_back([this, port, t] {
        auto next = Clock::now();
        for (int i = 0; running_; ++i) {
          std::this_thread::sleep_until(next);
          next = Clock::now() + kFloodPace;
          RawSocket s(port, "127.0.0.1", kFloodAddress);
          const auto id = "flood-" + std::to_string(t) + "-" + std::to_string(i);
          if (!s.send(mqtt_login_connect(id, kUser, "wrong"))) continue;
          ++sent_;
          const auto answer = s.read_packet(10s);
          if (!answer || answer->size() < 4 || (*answer)[0] != '\x20') {
            ++unanswered_;
          } else if ((*answer)[3] == 0) {
            ++admitted_;
          } else {
            ++refused_;
          }
        }
      });
    }
  }
  ~WrongPasswordFlood() { stop(); }
  void stop() {
    running_ = false;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int sent() const { return sent_; }
  int admitted() const { return admitted_; }
  int refused() const { return refused_; }
  int unanswered() const { return unanswered_; }

 private:
  std::atomic<bool> running_ = true;
  std::atomic<int> sent_ = 0;
  std::atomic<int> admitted_ = 0;
  std::atomic<int> refused_ = 0;
  std::atomic<int> unanswered_ = 0;
  std::vector<std::thread> threads_;
};

// From CONNECT to a success CONNACK; nothing when another answer came, or none within 30 s (the
// broker answers every CONNECT within its own deadline of a few seconds, checked or refused as
// busy, so only a machine too loaded to run the test at all waits that long).
inline std::optional<std::chrono::milliseconds> right_login_delay(int port, const std::string& id) {
  RawSocket client(port, "127.0.0.1", kHonestAddress);
  if (!client.connected()) return std::nullopt;
  const auto start = Clock::now();
  if (!client.send(mqtt_login_connect(id, kUser, kPassword))) return std::nullopt;
  auto ack = client.read_packet(30s);
  if (ack != kSuccessConnack) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace corvane::mqtt::testing
