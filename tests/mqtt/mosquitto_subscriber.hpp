#pragma once
// A mosquitto_sub of the tests, run in the background.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace corvane::mqtt::testing {

// mosquitto_sub in the background, its output (with its debug lines, a line at a time) in a
// file: `subscribed` waits until the broker acknowledged its subscription, so that what is
// published next reaches it however slow the machine is; `messages` waits for it to end and gives
// what it printed of the messages. It ends after `args`' count of messages, or a minute, a bound
// that only ends the wait.
class Subscriber {
 public:
  Subscriber(std::filesystem::path out, const std::string& args) : out_(std::move(out)) {
    const std::string command = "timeout 90 stdbuf -oL mosquitto_sub -d -W 60 " + args + " > '" +
                                out_.string() + "' 2>&1";
    thread_ = std::thread([command] { (void)std::system(command.c_str()); });
  }
  ~Subscriber() {
    if (thread_.joinable()) thread_.join();
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool subscribed() {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (printed().find("received SUBACK") != std::string::npos) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << "subscribed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    return true;
  }

  std::string messages() {
    if (thread_.joinable()) thread_.join();
    std::istringstream lines(printed());
    std::string out, line;
    while (std::getline(lines, line)) {
      if (line.starts_with("Client ") || line.starts_with("Subscribed (mid")) continue;
      out += line + "\n";
    }
    return out;
  }

 private:
  std::string printed() const {
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path out_;
  std::thread thread_;
};

}  // namespace corvane::mqtt::testing
