#pragma once
// A network namespace of the test's own, for tests that need client addresses the machine does
// not have (many IPv6 addresses of one /64): the calling thread enters a new namespace whose
// loopback is up and carries the addresses asked for, and leaves it again when this is destroyed.
// What the thread starts meanwhile (threads, the server process) is in the namespace with it, and
// the namespace goes when the last of them ends. Entering needs root; a test skips without it,
// unless CORVANE_TEST_SERVICES_REQUIRED asks that it run.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

class OwnNetwork {
 public:
  // Enters the namespace and adds each of `addresses` (such as "2001:db8:1::7/64") to its
  // loopback; why it could not, otherwise.
  static std::expected<OwnNetwork, std::string> enter(const std::vector<std::string>& addresses) {
    if (::geteuid() != 0) return std::unexpected("a network namespace of its own needs root");
    OwnNetwork network(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (network.home_ < 0) return std::unexpected("cannot open this thread's network namespace");
    if (::unshare(CLONE_NEWNET) != 0) {
      return std::unexpected(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    }
    network.entered_ = true;
    const auto batch = std::filesystem::temp_directory_path() /
                       ("corvane-own-network-" + std::to_string(::getpid()));
    {
      std::ofstream lines(batch);
      lines << "link set lo up\n";
      for (const auto& address : addresses) lines << "addr add " << address << " dev lo nodad\n";
    }
    const std::string command = "ip -batch " + batch.string() + " 2>&1";
    std::string out;
    int status = -1;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      status = ::pclose(pipe);
    }
    std::filesystem::remove(batch);
    if (status != 0) return std::unexpected("ip -batch failed: " + out);
    return network;
  }

  // Whether a test that cannot have its own namespace must fail rather than skip.
  static bool required() { return std::getenv("CORVANE_TEST_SERVICES_REQUIRED") != nullptr; }

  OwnNetwork(OwnNetwork&& other) noexcept
      : home_(std::exchange(other.home_, -1)), entered_(std::exchange(other.entered_, false)) {}
  OwnNetwork& operator=(OwnNetwork&&) = delete;
  ~OwnNetwork() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }

 private:
  explicit OwnNetwork(int home) : home_(home) {}
  int home_ = -1;
  bool entered_ = false;
};

// Enters a namespace of the test's own with `addresses` on its loopback, or skips the test (fails
// it when required) saying why.
#define CORVANE_ENTER_OWN_NETWORK(variable, addresses)                                   \
  auto variable##_entered = ::corvane::testing::OwnNetwork::enter(addresses);            \
  if (!variable##_entered) {                                                             \
    if (::corvane::testing::OwnNetwork::required()) {                                    \
      FAIL() << "no network namespace of the test's own: " << variable##_entered.error(); \
    }                                                                                    \
    GTEST_SKIP() << "no network namespace of the test's own: " << variable##_entered.error(); \
  }                                                                                      \
  ::corvane::testing::OwnNetwork variable = std::move(*variable##_entered)

}  // namespace corvane::testing
