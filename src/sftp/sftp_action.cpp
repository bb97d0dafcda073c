#include "sftp/sftp_action.hpp"

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/duration_text.hpp"
#include "core/env_settings.hpp"
#include "core/run_blocking.hpp"
#include "discovery/tcp_connect.hpp"
#include "sftp/host_key.hpp"
#include "sftp/operations.hpp"
#include "sftp/watchdog.hpp"

namespace corvane::sftp {

const std::string_view kHostKeyRequired =
    "sftp: set host_key to the server's fingerprint (ssh-keygen -lf on the server's public key, "
    "e.g. \"SHA256:abc...\"), or accept_any_host_key: true to connect without verifying the "
    "server \u2014 which allows a machine-in-the-middle to take these credentials";

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<json::value, std::string>;

constexpr auto kDefaultTimeout = std::chrono::seconds(30);

void init_libssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// A connected socket until libssh takes it over.
class OwnedSocket {
 public:
  explicit OwnedSocket(int fd) : fd_(fd) {}
  ~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

struct SftpFree {
  void operator()(sftp_session s) const { sftp_free(s); }  // also closes and frees the channel
};
using SftpSession = std::unique_ptr<sftp_session_struct, SftpFree>;

struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

std::string session_error(ssh_session s) {
  const char* text = ssh_get_error(s);
  return text != nullptr && *text != '\0' ? text : "unknown error";
}

struct Target {
  std::string host;
  std::uint16_t port = 22;
  Clock::duration timeout = kDefaultTimeout;
  std::string text() const { return fmt::format("{}:{}", host, port); }
};

// What the blocking side reports: the outcome, or that the connect phase ran out of time.
struct SessionOutcome {
  Outcome outcome;
  bool connect_timed_out = false;
};

std::optional<std::string> presented_key_blob(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return std::nullopt;
  Key key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return std::nullopt;
  auto blob = base64::decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return std::nullopt;
  return std::move(*blob);
}

// Only what the configuration names logs in: never the node's agent (SSH_AUTH_SOCK) or its
// default identity files, which libssh would try only through its automatic public-key login.
std::expected<void, std::string> authenticate(ssh_session session, const config::Sftp& s,
                                              Watchdog& dog) {
  auto text = [&] { return dog.fired() ? std::string("Timeout") : session_error(session); };
  if (s.private_key) {
    ssh_key raw = nullptr;
    const char* passphrase =
        s.private_key_passphrase ? s.private_key_passphrase->c_str() : nullptr;
    if (ssh_pki_import_privkey_base64(s.private_key->c_str(), passphrase, nullptr, nullptr,
                                      &raw) != SSH_OK) {
      return std::unexpected(
          "sftp: cannot read private_key: not a supported private key, or the passphrase is "
          "wrong");
    }
    Key key(raw);
    // libssh signs RSA with the best of rsa-sha2-512 and rsa-sha2-256 that the server lists.
    const int rc = ssh_userauth_publickey(session, nullptr, key.get());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return std::unexpected(fmt::format("sftp: server rejected the key for user '{}'", s.user));
    }
    return std::unexpected("sftp: key authentication failed: " + text());
  }
  if (s.password) {
    const int rc = ssh_userauth_password(session, nullptr, s.password->c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return std::unexpected(
          fmt::format("sftp: server rejected the password for user '{}'", s.user));
    }
    return std::unexpected("sftp: password authentication failed: " + text());
  }
  return std::unexpected("sftp: set either password or private_key");
}

template <class T>
bool set_option(ssh_session session, ssh_options_e option, const T* value) {
  return ssh_options_set(session, option, value) == SSH_OK;
}

// The whole session on one blocking thread: handshake on the given socket, host-key decision,
// login, channel, subsystem, SFTP start, the operation, close.
SessionOutcome run_session(std::shared_ptr<OwnedSocket> socket, const config::Sftp& s,
                           const Target& target, Watchdog& dog, const SftpLimits& limits) {
  init_libssh();
  auto fail = [](std::string text) { return SessionOutcome{std::unexpected(std::move(text))}; };
  auto connect_failure = [&](std::string_view reason) {
    return fail(fmt::format("sftp: cannot connect to {}: {}", target.text(), reason));
  };
  Session session(ssh_new());
  if (!session) return connect_failure("cannot create an SSH session");
  ssh_session ssh = session.get();
  const bool no = false;
  const int quiet = SSH_LOG_NOLOG;
  const unsigned int port = target.port;
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(target.timeout).count();
  const long seconds = static_cast<long>(micros / 1000000);
  const long usec = static_cast<long>(micros % 1000000);
  // No configuration file is read (so no ProxyCommand or ProxyJump) and the known-hosts files
  // are empty: the host-key decision is ours alone, and nothing is remembered. libssh is given
  // the connected socket, so it resolves and connects nothing itself; the host name it is told
  // only names the server in its messages.
  bool ok = set_option(ssh, SSH_OPTIONS_PROCESS_CONFIG, &no) &&
            set_option(ssh, SSH_OPTIONS_LOG_VERBOSITY, &quiet) &&
            set_option(ssh, SSH_OPTIONS_HOST, target.host.c_str()) &&
            set_option(ssh, SSH_OPTIONS_PORT, &port) &&
            set_option(ssh, SSH_OPTIONS_USER, s.user.c_str()) &&
            set_option(ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") &&
            set_option(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") &&
            set_option(ssh, SSH_OPTIONS_TIMEOUT, &seconds) &&
            set_option(ssh, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  if (!ok) return connect_failure(session_error(ssh));
  const socket_t fd = socket->get();
  if (!set_option(ssh, SSH_OPTIONS_FD, &fd)) return connect_failure(session_error(ssh));
  socket->release();  // the session closes it from here on

  if (ssh_connect(ssh) != SSH_OK) {
    // libssh's own time limit can end the handshake a moment before the watchdog does.
    if (dog.fired() || dog.passed()) return SessionOutcome{std::unexpected(std::string()), true};
    return connect_failure(session_error(ssh));
  }
  HostKeyPolicy policy{s.host_key, s.accept_any_host_key.value_or(false)};
  auto blob = presented_key_blob(ssh);
  if (!blob) return connect_failure(session_error(ssh));
  if (!check_host_key(policy, *blob)) return connect_failure("Unknown server key");

  // From here on each step is bounded by the idle time-out.
  dog.arm(target.timeout);
  if (auto authenticated = authenticate(ssh, s, dog); !authenticated) {
    return fail(std::move(authenticated.error()));
  }
  auto text = [&] { return dog.fired() ? std::string("Timeout") : session_error(ssh); };
  dog.arm(target.timeout);
  Channel channel(ssh_channel_new(ssh));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    return fail("sftp: cannot open a session: " + text());
  }
  dog.arm(target.timeout);
  if (ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK) {
    return fail("sftp: server refused the sftp subsystem: " + text());
  }
  dog.arm(target.timeout);
  SftpSession sftp(sftp_new_channel(ssh, channel.get()));
  if (!sftp) return fail("sftp: cannot start an sftp session: " + text());
  channel.release();  // owned by the SFTP session now
  if (sftp_init(sftp.get()) != SSH_OK) return fail("sftp: cannot start an sftp session: " + text());

  SftpConnection connection{ssh, sftp.get(), &dog, std::min(limits.request_limit, target.timeout)};
  Outcome outcome = run_sftp_operation(connection, s, limits);
  // Closing may wait on the server too; it gets the idle time-out, and its outcome is ignored.
  dog.arm(target.timeout);
  sftp.reset();
  session.reset();
  return SessionOutcome{std::move(outcome)};
}

Clock::duration effective_timeout(const std::optional<std::string>& text) {
  if (!text) return kDefaultTimeout;
  auto parsed = parse_duration(*text, DurationGrammar{});
  if (!parsed) return kDefaultTimeout;
  return std::chrono::duration_cast<Clock::duration>(parsed->to_chrono());
}

}  // namespace

SftpLimits sftp_limits_from_env() {
  SftpLimits limits;
  limits.max_get_bytes = env::env_usize("CORVANE__SFTP_MAX_GET_BYTES", limits.max_get_bytes);
  return limits;
}

asio::awaitable<Outcome> execute_sftp_action(const config::Sftp& settings, SftpLimits limits) {
  if (!settings.accept_any_host_key.value_or(false) && !settings.host_key) {
    co_return std::unexpected(std::string(kHostKeyRequired));
  }
  Target target{settings.host, settings.port.value_or(22), effective_timeout(settings.timeout)};
  const auto deadline = Clock::now() + target.timeout;
  // A run's connection: each address is checked by the egress policy as it is connected to.
  auto connect = discovery::connect_tcp(target.host, target.port, target.timeout,
                                        discovery::ConnectLimit::Total, core::Reach::Run);
  auto connected = co_await std::move(connect);
  if (!connected) {
    if (connected.error().kind == discovery::TcpConnectFailure::Kind::TimedOut) {
      co_return std::unexpected(fmt::format("sftp: timed out connecting to {}", target.text()));
    }
    co_return std::unexpected(
        fmt::format("sftp: cannot connect to {}: {}", target.text(), connected.error().text));
  }
  auto socket = std::make_shared<OwnedSocket>(connected->release());
  auto executor = co_await asio::this_coro::executor;
  // The rest of the connect phase (version and key exchange, host-key check) keeps the deadline.
  auto dog = Watchdog::start(executor, socket->get(), deadline);
  // The blocking job owns copies of what it reads: an abandoned action does not wait for it.
  auto job = [socket, settings = std::make_shared<const config::Sftp>(settings), target, dog,
              limits]() { return run_session(socket, *settings, target, *dog, limits); };
  auto op = core::run_blocking(std::move(job));
  auto finished = co_await std::move(op);
  if (!finished) {
    dog->abandon();  // the session ends at its next wait
    dog->finish();
    co_return std::unexpected("sftp: " + finished.error().message);
  }
  dog->finish();
  if (finished->connect_timed_out) {
    co_return std::unexpected(fmt::format("sftp: timed out connecting to {}", target.text()));
  }
  co_return std::move(finished->outcome);
}

}  // namespace corvane::sftp
