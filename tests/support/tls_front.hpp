#pragma once
// TLS in front of a plain loopback test server: accepts TLS connections on a loopback port with a
// certificate made for the test and relays the decrypted bytes to the plain server, so every fake
// of tests/support/loopback_server.hpp can also be reached over https. Also makes the throw-away
// certificates with the openssl command.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace corvane::testing {

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, in `dir`:
// ca.crt, ca.key, server.crt, server.key. True when openssl made them.
inline bool make_test_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d +
      "'; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvane-test-ca "
      "-keyout ca.key -out ca.crt >/dev/null 2>&1; "
      "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out "
      "server.csr >/dev/null 2>&1; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext.cnf -out server.crt >/dev/null 2>&1";
  return std::system(("sh -c \"" + script + "\"").c_str()) == 0;
}

class TlsFront {
 public:
  TlsFront(int backend_port, const std::filesystem::path& cert, const std::filesystem::path& key)
      : backend_port_(backend_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    std::uint16_t port = 0;
    listen_fd_ = listen_tcp(port, htonl(INADDR_LOOPBACK), 64);
    port_ = port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TlsFront() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& t : workers_) t.join();
    }
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { relay(fd); });
    }
  }

  void relay(int client) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(client);
      return;
    }
    const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(backend_port_));
    if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buffer[16384];
      while (!stopping_) {
        if (SSL_pending(ssl) == 0) {
          pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
          if (::poll(p, 2, 50) <= 0) continue;
          if (p[1].revents & (POLLIN | POLLHUP)) {
            const auto n = ::recv(backend, buffer, sizeof buffer, 0);
            if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
          }
          if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        if (::send(backend, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) break;
      }
    }
    ::close(backend);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(client);
  }

  int backend_port_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::testing
