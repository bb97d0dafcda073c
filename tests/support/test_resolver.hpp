#pragma once
// A DNS server of the test's own on port 53 of a loopback address picked at random (127.x.y.z),
// for a program started in a mount namespace of its own whose /etc/resolv.conf names it
// (`private_resolver_child`): the system resolver of that program, and every client library in
// it, asks this server. It answers A queries with the addresses given for a name, or, for a name
// that turns, with one address the first time and another every time after (a name whose answer
// changes between a check and a connection); SRV queries with the records given; anything else
// with no answer. Root only (port 53).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class TestResolver {
 public:
  TestResolver() {
    std::random_device seed;
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
      const unsigned picked = seed();
      address_ = "127." + std::to_string(1 + picked % 250) + "." +
                 std::to_string((picked >> 8) % 256) + "." +
                 std::to_string(1 + (picked >> 16) % 250);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (fd_ >= 0) server_ = std::thread([this] { serve(); });
  }
  ~TestResolver() {
    stopping_ = true;
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TestResolver(const TestResolver&) = delete;
  TestResolver& operator=(const TestResolver&) = delete;

  // Whether it listens (port 53 needs root).
  bool listening() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }

  void answer(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    names_[lower(name)] = Name{std::move(addresses), {}, 0};
  }
  // The first A query for `name` is answered `first`, every later one `after`.
  void turn(const std::string& name, std::string first, std::string after) {
    std::lock_guard lock(mutex_);
    names_[lower(name)] = Name{{std::move(first)}, {std::move(after)}, 0};
  }
  void srv(const std::string& name, std::string target, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    services_[lower(name)].push_back({std::move(target), port});
  }
  // How many A queries for the name were answered.
  int queries(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = names_.find(lower(name));
    return it == names_.end() ? 0 : it->second.asked;
  }

 private:
  struct Name {
    std::vector<std::string> first;
    std::vector<std::string> after;  // empty: `first` every time
    int asked = 0;
  };
  struct Service {
    std::string target;
    std::uint16_t port;
  };

  static std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }

  static void put16(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
  }

  static std::string labels(const std::string& name) {
    std::string out;
    std::size_t from = 0;
    while (from < name.size()) {
      const auto dot = name.find('.', from);
      const std::string label = name.substr(from, dot == std::string::npos ? dot : dot - from);
      out += static_cast<char>(label.size());
      out += label;
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    return out + std::string(1, '\0');
  }

  // The answer records (each after the name pointer to the question) and the response code.
  std::vector<std::string> records(const std::string& name, unsigned type, bool& known) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    if (type == 1 || type == 28) {
      const auto it = names_.find(name);
      known = it != names_.end();
      if (!known || type == 28) return out;
      auto& entry = it->second;
      const auto& given = entry.asked > 0 && !entry.after.empty() ? entry.after : entry.first;
      ++entry.asked;
      for (const auto& address : given) {
        in_addr v4{};
        if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) continue;
        std::string rr;
        put16(rr, 1);
        put16(rr, 1);
        rr += std::string(4, '\0');  // TTL 0: nothing kept between queries
        put16(rr, 4);
        rr.append(reinterpret_cast<const char*>(&v4), 4);
        out.push_back(std::move(rr));
      }
      return out;
    }
    const auto it = services_.find(name);
    known = it != services_.end() || names_.contains(name);
    if (type != 33 || it == services_.end()) return out;
    for (const auto& service : it->second) {
      std::string data;
      put16(data, 0);  // priority
      put16(data, 0);  // weight
      put16(data, service.port);
      data += labels(service.target);
      std::string rr;
      put16(rr, 33);
      put16(rr, 1);
      rr += std::string(4, '\0');
      put16(rr, static_cast<unsigned>(data.size()));
      out.push_back(rr + data);
    }
    return out;
  }

  void serve() {
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char packet[1500];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto got = ::recvfrom(fd_, packet, sizeof packet, 0,
                                  reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 17) continue;
      // The question: its name's labels, then type and class.
      std::size_t at = 12;
      std::string name;
      while (at < static_cast<std::size_t>(got) && packet[at] != 0) {
        const auto size = static_cast<unsigned char>(packet[at]);
        if (!name.empty()) name += '.';
        name.append(packet + at + 1, size);
        at += 1 + size;
      }
      if (at + 5 > static_cast<std::size_t>(got)) continue;
      const unsigned type = (static_cast<unsigned char>(packet[at + 1]) << 8) |
                            static_cast<unsigned char>(packet[at + 2]);
      const std::size_t question_end = at + 5;
      bool known = false;
      const auto answers = records(lower(name), type, known);
      std::string reply(packet, 2);  // the query's id
      put16(reply, known ? 0x8180 : 0x8183);
      put16(reply, 1);
      put16(reply, static_cast<unsigned>(answers.size()));
      put16(reply, 0);
      put16(reply, 0);
      reply.append(packet + 12, question_end - 12);
      for (const auto& answer : answers) reply += std::string("\xc0\x0c", 2) + answer;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  std::string address_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Name> names_;
  std::map<std::string, std::vector<Service>> services_;
  std::thread server_;
};

// Whether this machine lets a test give a program a /etc/resolv.conf of its own (a mount
// namespace: root, and a kernel and container that allow it).
inline bool private_resolver_supported() {
  return std::system("unshare --mount true >/dev/null 2>&1") == 0;
}

// What a child runs before the program starts, so that its resolver asks `resolver`: a mount
// namespace of its own in which `conf` (written here) is bind-mounted on /etc/resolv.conf. Only
// system calls run in the child.
inline std::function<void()> private_resolver_child(const TestResolver& resolver,
                                                    const std::filesystem::path& conf) {
  std::ofstream(conf) << "nameserver " << resolver.address() << "\noptions timeout:2 attempts:2\n";
  return [path = conf.string()] {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(125);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(125);
    if (::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(125);
  };
}

}  // namespace corvane::testing
