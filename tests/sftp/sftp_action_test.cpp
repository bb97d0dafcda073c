// The SFTP action against a real OpenSSH server (scripts/services/sshd.sh): host-key policy,
// logins with every key form, the six operations and their errors, the get cap, a managed node's
// egress policy and the node's agent it never uses; and the time-out against a loopback socket
// that accepts and never speaks.

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "core/block_on.hpp"
#include "core/egress.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "core/timeout.hpp"
#include "sftp/sftp_action.hpp"
#include "support/loopback_listener.hpp"
#include "support/log_lines.hpp"
#include "support/service_env.hpp"
#include "support/test_runtime.hpp"
#include "support/egress_policy_scope.hpp"

namespace corvane::sftp {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<boost::json::value, std::string>;

// The comma expression installs SIG_IGN first and then yields true. Being a static initialiser, it
// runs once, on the first call, before a runtime is handed out. With the default action, a write
// to a socket whose peer has closed would kill the test process; ignored, it comes back as an
// EPIPE error.
core::Runtime& runtime() {
  // A server that goes away must not end the test process.
  static const bool pipes_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)pipes_ignored;
  return testing::test_runtime();
}

// Turns a JSON settings object into the typed configuration through the configuration reader, so
// the tests cover how settings are read as well as what they do. A read error is recorded as a
// non-fatal failure and whatever was filled in so far is still returned, so the caller carries on
// and may add failures of its own.
config::Sftp settings_from(const boost::json::object& object) {
  boost::json::value value = object;
  config::Sftp out;
  config::JsonValueDeserializer reader(value);
  auto st = config::read_value(reader, out);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
  return out;
}

// Runs one action from start to end and blocks the calling test until its result is there. Each
// call builds its settings afresh, so nothing carries over between calls except what the server's
// files hold. `limits` is passed directly, so a test can change a cap without touching the
// environment.
Outcome run(const boost::json::object& object, SftpLimits limits = {}) {
  return core::block_on(runtime(), execute_sftp_action(settings_from(object), limits));
}

// Folds success and failure into one string, so a single comparison covers both. A value's JSON
// text cannot begin with "error: ", so a failure is never mistaken for a value.
std::string text_of(const Outcome& o) { return o ? json::to_text(*o) : "error: " + o.error(); }

// Opened as binary and read whole, so line ends and NUL bytes come back exactly as stored. A file
// that cannot be opened gives an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port that accepts connections and never says a word.
class SilentListener {
 public:
  // listen_tcp fills `port_` and returns the listening descriptor before the thread starts, so the
  // thread never sees an unset `fd_`, and a client may connect as soon as the object exists.
  SilentListener() {
    fd_ = testing::listen_tcp(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits: with no client the loop comes
        // round to look at `stop_` again. A timeout (0) and an error (-1) both just go round.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          std::lock_guard lock(mutex_);
          // The connection is kept open and nothing is ever written to it. Closing it here would
          // give the client an end of stream instead of the silence the tests need.
          held_.push_back(c);
          accepted_++;
        }
      }
    });
  }
  // The thread is joined before the descriptors are closed, so it cannot poll or accept on a
  // closed one, and `held_` can be walked without the mutex because nobody else is left to change
  // it.
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // Whether the client closed every connection it made (waits up to `limit`).
  bool all_closed_by_client(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::lock_guard lock(mutex_);
      // Counted from zero in each round. This works because recv on a stream whose peer has closed
      // keeps returning 0, so a connection found closed earlier is counted again.
      std::size_t closed = 0;
      for (int c : held_) {
        // What the client sent (its version line) is read first; then the end shows.
        char buffer[512];
        ssize_t n;
        while ((n = ::recv(c, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        // 0 means the peer ended the stream. With MSG_DONTWAIT, a connection that is open but idle
        // gives -1 and is not counted.
        if (n == 0) ++closed;
      }
      // An empty list does not count as success: otherwise a client that never connected would
      // pass as one that closed everything.
      if (!held_.empty() && closed == held_.size()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // `stop_` and `accepted_` are atomics because the test thread and the accepting thread use them
  // without the mutex; the mutex guards `held_` while both threads run.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

// Neither host_key nor accept_any_host_key is set. The listener is there to prove a negative: the
// refusal must come from the settings alone, without the port being touched.
TEST(SftpPolicy, NoHostKeyPolicyFailsBeforeAnyConnection) {
  SilentListener listener;
  auto out = run({{"host", "127.0.0.1"}, {"port", listener.port()}, {"user", "u"},
                  {"password", "p"}, {"operation", "list"}, {"path", "/"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kHostKeyRequired);
  // 247 characters; the dash takes three bytes.
  EXPECT_EQ(kHostKeyRequired.size(), 249u);
  // Gives a connection that was started anyway time to be accepted and counted before the check
  // for zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(listener.accepted(), 0);
}

// The TCP connection succeeds, so what runs out of time is the wait for the server's first SSH
// bytes. The 10 s bound is loose on purpose: it shows that the configured 1 s is what ended the
// wait, without failing on a slow machine.
TEST(SftpConnect, SilentServerTimesOutNamingThePort) {
  SilentListener listener;
  const auto started = std::chrono::steady_clock::now();
  auto out = run({{"host", "127.0.0.1"}, {"port", listener.port()}, {"user", "u"},
                  {"password", "p"}, {"accept_any_host_key", true}, {"timeout", "1s"},
                  {"operation", "list"}, {"path", "/"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "sftp: timed out connecting to 127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The action's own timeout is 10 s and the outer limit 300 ms, so it is the outer one that ends
// the run. The check for closed connections waits at most 5 s more, about 5.3 s in all, which is
// still short of 10 s: a close seen by then comes from the cancellation and not from the action's
// own timeout.
TEST(SftpConnect, AbandonedActionClosesItsConnection) {
  SilentListener listener;
  boost::json::object settings{{"host", "127.0.0.1"}, {"port", listener.port()}, {"user", "u"},
                               {"password", "p"}, {"accept_any_host_key", true},
                               {"timeout", "10s"}, {"operation", "list"}, {"path", "/"}};
  const config::Sftp parsed = settings_from(settings);
  // The action runner's own time limit cancels the action while the handshake waits.
  auto limited = core::block_on(
      runtime(), core::with_timeout(execute_sftp_action(parsed), std::chrono::milliseconds(300)));
  EXPECT_FALSE(limited.has_value());
  EXPECT_EQ(listener.accepted(), 1);
  EXPECT_TRUE(listener.all_closed_by_client(std::chrono::seconds(5)));
}

TEST(SftpConnect, RefusedPortAndUnreadableTimeout) {
  int port = 0;
  {
    // The listener lives only for this block. Its destructor closes the socket, which leaves a
    // port number that was just valid and now has nobody listening.
    SilentListener closed;
    port = closed.port();
  }
  // "soon" is no duration: the default applies and nothing is reported.
  auto out = run({{"host", "127.0.0.1"}, {"port", port}, {"user", "u"}, {"password", "p"},
                  {"accept_any_host_key", true}, {"timeout", "soon"}, {"operation", "list"},
                  {"path", "/"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("sftp: cannot connect to 127.0.0.1:" + std::to_string(port) + ": "))
      << out.error();
}

// Fixture for the tests that need the real server. The server shares the machine's file system
// with the test, so a test can prepare files directly and read them back without going through
// SFTP.
class SftpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro supplies `port` and ties the fixture to the service script. The variables below
    // are dereferenced without a check, so the script has to provide all of them together with the
    // port.
    REQUIRE_SERVICE_ENV(port, "CORVANE_TEST_SSH_PORT", "sshd.sh");
    port_ = std::stoi(port);
    user_ = *testing::service_env("CORVANE_TEST_SSH_USER");
    password_ = *testing::service_env("CORVANE_TEST_SSH_PASSWORD");
    home_ = *testing::service_env("CORVANE_TEST_SSH_HOME");
    keys_ = *testing::service_env("CORVANE_TEST_SSH_KEYS");
    passphrase_ = *testing::service_env("CORVANE_TEST_SSH_KEY_PASSPHRASE");
    fingerprint_ = *testing::service_env("CORVANE_TEST_SSH_ED25519_FINGERPRINT");
    // Each test works in a directory of its own under the user's home.
    dir_ = home_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an interrupted earlier run may have left: several tests depend on the exact
    // listing, down to an empty "[]".
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::chown(dir_.c_str(), owner(), static_cast<gid_t>(-1));
  }
  void TearDown() override {
    // TearDown runs even when SetUp ended early. `dir_` is then still empty and there is nothing
    // to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The owner of the home directory is the account the server logs in to. The test process may run
  // as another user, so SetUp gives the new directory to this owner; otherwise the server could
  // not write in it. The group is left alone by passing -1.
  uid_t owner() const {
    struct stat st{};
    ::stat(home_.c_str(), &st);
    return st.st_uid;
  }

  // Password login, the host key pinned; `extra` adds or replaces settings.
  boost::json::object with(boost::json::object extra) const {
    boost::json::object o{{"host", "127.0.0.1"}, {"port", port_},        {"user", user_},
                          {"password", password_}, {"host_key", fingerprint_},
                          {"operation", "list"},   {"path", dir_.string()}};
    // Assignment by key replaces a default or adds a new setting, but cannot take one away. Tests
    // that need a setting to be absent, such as the password, erase it from the result.
    for (auto& [k, v] : extra) o[k] = v;
    return o;
  }
  // Returns the key's text and not its path, because private_key takes the key itself.
  std::string key(std::string_view name) const { return file_text(fs::path(keys_) / name); }
  // An absolute path that means the same file to the server and to the test's own file checks.
  std::string remote(std::string_view name) const { return (dir_ / name).string(); }

  int port_ = 0;
  std::string user_, password_, keys_, passphrase_, fingerprint_;
  fs::path home_, dir_;
};

using corvane::testing::ManagedEgress;

// An ssh-agent of the test's own (a child in the foreground) on a socket in `dir`, holding one
// key; SSH_AUTH_SOCK names it while the object lives.
class Agent {
 public:
  // The steps depend on each other: start the agent, wait until it listens, add the key, and only
  // then point this process at the socket. Nothing throws when a step fails; holds_the_key()
  // reports it.
  Agent(const fs::path& dir, const std::string& private_key) {
    const std::string socket = (dir / "agent.sock").string();
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end. The parent closes its own copy
    // after the spawn, so if the child dies without a word the read below sees an end of file
    // instead of blocking for good.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"ssh-agent", "-D", "-a", socket.c_str(), nullptr};
    // On failure `pid_` goes back to -1, since posix_spawnp leaves its value unspecified then. The
    // constructor and the destructor both take only a positive number for a running child;
    // kill(-1) would signal every process the user may signal.
    if (::posix_spawnp(&pid_, "ssh-agent", &actions, nullptr, const_cast<char**>(argv),
                       environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The agent says where it listens once it does; its output stays open while it runs.
    output_ = out[0];
    char buffer[512];
    // Blocks until the agent prints its first output or exits. Without this wait ssh-add could run
    // before the socket exists.
    const bool listening = pid_ > 0 && ::read(output_, buffer, sizeof buffer) > 0;
    const auto key = dir / "agent_key";
    std::ofstream(key) << private_key;
    // ssh-add refuses a private key file that others can read, so the mode is narrowed to 0600
    // before it is called.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    // The assignment in front of the command holds for ssh-add alone; this process still has its
    // old SSH_AUTH_SOCK at this point.
    const std::string add = "SSH_AUTH_SOCK=" + socket + " ssh-add -q " + key.string();
    added_ = listening && std::system(add.c_str()) == 0;
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned.
    if (const char* before = std::getenv("SSH_AUTH_SOCK")) before_ = before;
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  }
  // The environment is restored first, so no code is pointed at an agent that is about to end.
  // waitpid also reaps the child, and the pipe is closed only after that.
  ~Agent() {
    if (before_) {
      ::setenv("SSH_AUTH_SOCK", before_->c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);  // it has removed its socket when it ends
    }
    if (output_ >= 0) ::close(output_);
  }
  // The object owns a process, a descriptor and a change to the environment; a copy would kill,
  // close and restore twice.
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // True only if the agent listened and ssh-add succeeded. A test asserts it first, because an
  // agent without the key would prove nothing about whether it is used.
  bool holds_the_key() const { return added_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  bool added_ = false;
  // Empty means the variable was not set before, and the destructor then removes it instead of
  // setting it to an empty string.
  std::optional<std::string> before_;
};

// A run's connection goes only to addresses the egress policy lets it reach: the loopback server
// is refused before any SSH traffic, by name or address, unless the operator allows its port.
TEST_F(SftpServer, ARunReachesOnlyWhatTheEgressPolicyAllows) {
  const std::string port = std::to_string(port_);
  const std::string refused = ": refused to connect to ";
  struct Case {
    const char* host;
    std::string allow;
    std::string outcome;  // its beginning
  };
  // An outcome of "[]" is the listing of the test's empty directory, so it proves a complete login
  // and not just a connection. The third case allows the port one above the server's: an entry
  // with a port opens that port alone.
  const Case cases[] = {
      {"127.0.0.1", "", "error: sftp: cannot connect to 127.0.0.1:" + port +
                            ": refused to connect to 127.0.0.1 port " + port +
                            ": a loopback address, which a run on this node may not reach "
                            "(CORVANE__EGRESS)"},
      {"localhost", "", "error: sftp: cannot connect to localhost:" + port + refused},
      {"127.0.0.1", "127.0.0.1:" + std::to_string(port_ + 1),
       "error: sftp: cannot connect to 127.0.0.1:" + port + refused},
      {"127.0.0.1", "127.0.0.1:" + port, "[]"},
      // A network opens no address of the node itself; the addresses named one by one do.
      {"localhost", "127.0.0.0/8,[::/0]",
       "error: sftp: cannot connect to localhost:" + port + refused},
      {"localhost", "127.0.0.1,[::1]", "[]"},
  };
  for (const auto& c : cases) {
    // Built anew inside the loop, so each case runs under its own allow list and the scope ends
    // before the next case begins.
    ManagedEgress egress(c.allow);
    const auto outcome = text_of(run(with({{"host", c.host}})));
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.host << " " << c.allow << ": " << outcome;
  }
}

// A run logs in only with what its configuration names: the node's agent, holding a key the
// server accepts, is never asked.
TEST_F(SftpServer, TheNodesAgentNeverLogsARunIn) {
  // Allows the server's port, so that the outcome below is about logging in and not about a
  // refused address.
  ManagedEgress egress("127.0.0.1:" + std::to_string(port_));
  Agent agent(dir_, key("openssh_ed25519"));
  ASSERT_TRUE(agent.holds_the_key());
  // Without the password the settings name no way to log in, while SSH_AUTH_SOCK points to an
  // agent with a key that KeyFormsLogIn shows the server accepts. The error shows that the agent
  // is no fallback, and the password login that follows shows that the server was reachable all
  // along.
  boost::json::object none = with({});
  none.erase("password");
  EXPECT_EQ(text_of(run(none)), "error: sftp: set either password or private_key");
  EXPECT_TRUE(run(with({}))) << "the password still logs in";
}

// Only a directory's file type makes `is_dir` true: a socket's type (0o140000) and a link's
// (0o120000, the link itself, not what it points to) share bits with it and are not directories.
TEST_F(SftpServer, ListedTypesOtherThanDirectoriesAreNotDirectories) {
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "sock").string();
  // Strictly less, because the copy below takes the terminating NUL along and must fit the fixed
  // array.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path) << socket_path;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct stat st{};
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  // Confirms the premise of the test: 0140000 & 0040000 is 0040000, so a check of that single bit
  // would call the socket a directory. Comparing the whole type under the mask 0170000 tells them
  // apart.
  ASSERT_EQ(st.st_mode & 0170000, 0140000u);  // its type carries the directory bit 0o040000

  auto listed = run(with({}));
  ::close(fd);
  ASSERT_TRUE(listed) << text_of(listed);
  // Keyed by name, since a server may list entries in any order.
  std::map<std::string, bool> is_dir;
  for (const auto& e : listed->as_array()) {
    is_dir[std::string(e.at("name").as_string())] = e.at("is_dir").as_bool();
  }
  EXPECT_EQ(is_dir, (std::map<std::string, bool>{
                        {"file", false}, {"link", false}, {"sock", false}, {"sub", true}}))
      << text_of(listed);
}

TEST_F(SftpServer, PinnedFingerprintForms) {
  // Drops the seven characters of "SHA256:".
  const std::string bare = fingerprint_.substr(7);
  const std::string accepted[] = {fingerprint_, bare, fingerprint_ + "=", "  " + bare + " \n",
                                  "SHA256:" + fingerprint_};
  for (const auto& pin : accepted) {
    auto out = run(with({{"host_key", pin}}));
    EXPECT_TRUE(out) << pin << ": " << text_of(out);
  }
  std::string changed = fingerprint_;
  // Index 10 is the fourth character after the seven-character prefix. Swapping one letter keeps
  // the length and alphabet valid, so only the comparison itself can refuse this pin.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  const std::string refused[] = {"sha256:" + bare, changed, "", "MD5:00:11:22"};
  auto& log = testing::LogLines::get();
  for (const auto& pin : refused) {
    // Cleared for each pin, so the single event counted below belongs to this run.
    log.clear();
    auto out = run(with({{"host_key", pin}}));
    ASSERT_FALSE(out) << pin;
    EXPECT_EQ(out.error(),
              "sftp: cannot connect to 127.0.0.1:" + std::to_string(port_) + ": Unknown server key");
    auto events = log.events("sftp: host key does not match the pinned fingerprint");
    ASSERT_EQ(events.size(), 1u) << pin;
    EXPECT_EQ(events[0].at("fields").at("actual").as_string(), fingerprint_);
    // The record carries the pin as it was configured, with its prefix and even when empty, and
    // not a normalised form.
    EXPECT_EQ(events[0].at("fields").at("expected").as_string(), pin);
  }
}

TEST_F(SftpServer, AcceptAnyIgnoresAWrongPinAndWarns) {
  auto& log = testing::LogLines::get();
  // The log collector is shared by the whole process, so warnings from earlier tests would
  // otherwise be counted.
  log.clear();
  auto out = run(with({{"host_key", "SHA256:wrong"}, {"accept_any_host_key", true}}));
  EXPECT_TRUE(out) << text_of(out);
  EXPECT_EQ(log.events("sftp: accept_any_host_key is set \u2014 the server's identity is not "
                       "being verified").size(),
            1u);
}

TEST_F(SftpServer, KeyFormsLogIn) {
  struct Case {
    const char* file;
    bool passphrase;
  };
  const Case cases[] = {{"openssh_ed25519", false},           {"openssh_ed25519_encrypted", true},
                        {"openssh_rsa", false},                {"pkcs8_rsa.pem", false},
                        {"pkcs8_rsa_encrypted.pem", true},     {"pkcs1_rsa_encrypted.pem", true},
                        {"sec1_ec.pem", false}};
  for (const auto& c : cases) {
    boost::json::object o = with({{"private_key", key(c.file)}});
    // Leaves the key as the only way in, so a success cannot come from the password.
    o.erase("password");
    // The passphrase is given only for encrypted files, so the plain ones also show that it is
    // optional.
    if (c.passphrase) o["private_key_passphrase"] = passphrase_;
    auto out = run(o);
    EXPECT_TRUE(out) << c.file << ": " << text_of(out);
  }
}

TEST_F(SftpServer, LoginFailures) {
  const std::string port = std::to_string(port_);
  // with() still supplies a correct password here, so a fall back to it would make this run
  // succeed.
  auto rejected_key = run(with({{"private_key", key("unknown_ed25519")}}));
  // The password is never tried after the key.
  EXPECT_EQ(text_of(rejected_key), "error: sftp: server rejected the key for user '" + user_ + "'");
  auto wrong_password = run(with({{"password", "not-it"}}));
  EXPECT_EQ(text_of(wrong_password),
            "error: sftp: server rejected the password for user '" + user_ + "'");
  // A private_key that is present but empty still counts as a key: it is reported as unreadable
  // and the valid password is not used in its place. The message must not repeat the password, nor
  // the passphrase in the next case.
  auto empty_key = run(with({{"private_key", ""}}));
  ASSERT_FALSE(empty_key);
  EXPECT_TRUE(empty_key.error().starts_with("sftp: cannot read private_key: ")) << empty_key.error();
  EXPECT_EQ(empty_key.error().find(password_), std::string::npos);
  auto wrong_passphrase = run(with({{"private_key", key("openssh_ed25519_encrypted")},
                                    {"private_key_passphrase", "nope"}}));
  ASSERT_FALSE(wrong_passphrase);
  EXPECT_TRUE(wrong_passphrase.error().starts_with("sftp: cannot read private_key: "));
  EXPECT_EQ(wrong_passphrase.error().find("nope"), std::string::npos);
  boost::json::object none = with({});
  none.erase("password");
  EXPECT_EQ(text_of(run(none)), "error: sftp: set either password or private_key");
}

TEST_F(SftpServer, OperationsReturnTheirValues) {
  const std::string file = remote("report.csv");
  auto put = run(with({{"operation", "put"}, {"path", file}, {"content", "a,b\n1,2\n"}}));
  // "a,b\n1,2\n" is eight bytes: three characters and a line feed, twice.
  EXPECT_EQ(text_of(put), R"({"path":")" + file + R"(","written":8})");
  EXPECT_EQ(file_text(file), "a,b\n1,2\n");

  // The mixed case here, and "GET" further down, show that operation names are matched without
  // regard to letter case.
  auto made = run(with({{"operation", "MkDir"}, {"path", remote("sub")}}));
  EXPECT_EQ(text_of(made), R"({"path":")" + remote("sub") + R"(","created":true})");

  // Trailing slashes of the listed path are not doubled in the entries' paths.
  auto listed = run(with({{"operation", "list"}, {"path", dir_.string() + "//"}}));
  ASSERT_TRUE(listed) << text_of(listed);
  ASSERT_TRUE(listed->is_array());
  std::map<std::string, boost::json::object> entries;
  for (const auto& e : listed->as_array()) entries[std::string(e.at("name").as_string())] = e.as_object();
  ASSERT_EQ(entries.size(), 2u) << text_of(listed);  // no "." or ".."
  const auto& report = entries.at("report.csv");
  // Boost.JSON objects keep insertion order, so this comparison fixes the order of an entry's
  // fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : report) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "size", "is_dir", "modified"}));
  EXPECT_EQ(report.at("path").as_string(), file);
  EXPECT_EQ(report.at("size").to_number<std::uint64_t>(), 8u);
  EXPECT_FALSE(report.at("is_dir").as_bool());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Two minutes of tolerance absorb slow runs, yet still catch a value in milliseconds or one
  // shifted by a time zone.
  EXPECT_NEAR(static_cast<double>(report.at("modified").to_number<std::int64_t>()),
              static_cast<double>(now), 120.0);
  EXPECT_TRUE(entries.at("sub").at("is_dir").as_bool());

  auto got = run(with({{"operation", "GET"}, {"path", file}}));
  EXPECT_EQ(text_of(got), R"({"path":")" + file + R"(","size":8,"content":"a,b\n1,2\n"})");
  // On get, "raw" gives Base64, although it is not the word "base64": the eight bytes come back as
  // twelve characters, with size still counting the bytes of the file.
  auto got64 = run(with({{"operation", "get"}, {"path", file}, {"encoding", "raw"}}));
  EXPECT_EQ(text_of(got64), R"({"path":")" + file + R"(","size":8,"content":"YSxiCjEsMgo="})");

  auto moved = run(with({{"operation", "rename"}, {"path", file}, {"to", remote("moved.csv")}}));
  EXPECT_EQ(text_of(moved),
            R"({"from":")" + file + R"(","to":")" + remote("moved.csv") + R"(","moved":true})");
  EXPECT_TRUE(fs::exists(remote("moved.csv")));
  auto deleted = run(with({{"operation", "delete"}, {"path", remote("moved.csv")}}));
  EXPECT_EQ(text_of(deleted), R"({"path":")" + remote("moved.csv") + R"(","deleted":true})");
  EXPECT_FALSE(fs::exists(remote("moved.csv")));
}

TEST_F(SftpServer, ContentEncodings) {
  const std::string bin = remote("bin");
  // Base64 of five bytes, one of them not UTF-8.
  auto put = run(with({{"operation", "put"}, {"path", bin}, {"encoding", "base64"},
                       {"content", "AP8BAgM="}}));
  EXPECT_EQ(text_of(put), R"({"path":")" + bin + R"(","written":5})");
  // The length is given explicitly because the first byte is NUL, at which a plain C string would
  // end.
  EXPECT_EQ(file_text(bin), std::string("\x00\xff\x01\x02\x03", 5));
  auto as_text = run(with({{"operation", "get"}, {"path", bin}}));
  EXPECT_EQ(text_of(as_text),
            "error: sftp: '" + bin + "' is not valid UTF-8 \u2014 use encoding: base64 for binary files");
  auto as_base64 = run(with({{"operation", "get"}, {"path", bin}, {"encoding", "base64"}}));
  EXPECT_EQ(text_of(as_base64), R"({"path":")" + bin + R"(","size":5,"content":"AP8BAgM="})");

  // Bad Base64 fails before the file is touched.
  const std::pair<const char*, const char*> bad[] = {{"AP8BAgM", "Invalid padding"},
                                                     {"AP8B\nAgM=", "Invalid symbol 10, offset 4."}};
  // In the second text the line feed is byte 10 and stands after the four characters "AP8B", hence
  // symbol 10 at offset 4. The file must keep its five bytes from the first put each time.
  for (const auto& [content, reason] : bad) {
    auto out = run(with({{"operation", "put"}, {"path", bin}, {"encoding", "base64"},
                         {"content", content}}));
    EXPECT_EQ(text_of(out), std::string("error: sftp: content is not valid base64: ") + reason);
    EXPECT_EQ(file_text(bin).size(), 5u);
  }
  // Only the exact word "base64" decodes on put; the text itself is written otherwise.
  auto literal = run(with({{"operation", "put"}, {"path", bin}, {"encoding", "BASE64"},
                           {"content", "AP8="}}));
  EXPECT_TRUE(literal) << text_of(literal);
  // Four characters replace five bytes, so without truncation the old last byte would remain.
  EXPECT_EQ(file_text(bin), "AP8=");  // the longer file was truncated
  // Empty content is valid and writes an empty file; only missing content gives "put needs
  // content".
  auto empty = run(with({{"operation", "put"}, {"path", bin}, {"content", ""}}));
  EXPECT_EQ(text_of(empty), R"({"path":")" + bin + R"(","written":0})");
  auto got_empty = run(with({{"operation", "get"}, {"path", bin}, {"encoding", "base64"}}));
  EXPECT_EQ(text_of(got_empty), R"({"path":")" + bin + R"(","size":0,"content":""})");
}

TEST_F(SftpServer, OperationErrors) {
  const std::string missing = remote("missing.txt");
  struct Case {
    boost::json::object settings;
    std::string prefix;
  };
  // The first two cases show that blanks around an operation are not trimmed and that the message
  // quotes the name in lower case. The mkdir case has no parent "a", so missing parents are not
  // created.
  const Case cases[] = {
      {{{"operation", " get"}}, "sftp: unknown operation ' get' \u2014 use list, get, put, delete, rename or mkdir"},
      {{{"operation", "Delete!"}}, "sftp: unknown operation 'delete!' \u2014"},
      {{{"operation", "put"}, {"path", missing}}, "sftp: put needs content"},
      {{{"operation", "rename"}, {"path", missing}}, "sftp: rename needs 'to'"},
      {{{"operation", "get"}, {"path", missing}}, "sftp: cannot read '" + missing + "': No such file: "},
      {{{"operation", "delete"}, {"path", missing}}, "sftp: cannot delete '" + missing + "': No such file: "},
      {{{"operation", "list"}, {"path", missing}}, "sftp: cannot list '" + missing + "': No such file: "},
      {{{"operation", "rename"}, {"path", missing}, {"to", remote("x")}},
       "sftp: cannot move '" + missing + "' to '" + remote("x") + "': No such file: "},
      {{{"operation", "mkdir"}, {"path", remote("a/b")}}, "sftp: cannot create '" + remote("a/b") + "': "},
      // Only SSH_FXP_REMOVE is sent, which a directory refuses.
      {{{"operation", "delete"}, {"path", dir_.string()}}, "sftp: cannot delete '" + dir_.string() + "': "},
  };
  for (const auto& c : cases) {
    auto out = run(with(c.settings));
    ASSERT_FALSE(out) << json::to_text(c.settings) << " gave " << text_of(out);
    // Only the beginning is compared, because what follows the last colon is detail that comes
    // from the server or the SSH library.
    EXPECT_TRUE(out.error().starts_with(c.prefix)) << out.error();
  }
}

// The file has 100 bytes. A cap of 64 fails the whole get instead of returning a shortened text,
// and a cap of exactly 100 passes, so the limit is inclusive.
TEST_F(SftpServer, GetStopsAtTheSizeCap) {
  std::ofstream(dir_ / "big.txt") << std::string(100, 'x');
  SftpLimits limits;
  limits.max_get_bytes = 64;
  auto out = run(with({{"operation", "get"}, {"path", remote("big.txt")}}), limits);
  EXPECT_EQ(text_of(out), "error: sftp: cannot read '" + remote("big.txt") +
                              "': the file is larger than the 64-byte limit of get "
                              "(CORVANE__SFTP_MAX_GET_BYTES)");
  limits.max_get_bytes = 100;
  EXPECT_TRUE(run(with({{"operation", "get"}, {"path", remote("big.txt")}}), limits));
}

TEST_F(SftpServer, LargeFilesRoundTrip) {
  std::string content;
  // The loop ends on size and not on the count. Numbered lines make every part of the text
  // different, so a lost, repeated or swapped block shows up, which a run of one letter would
  // hide. At 300000 bytes the content also exceeds the 256 KiB OpenSSH accepts in one SFTP
  // message, so it has to travel in several.
  for (int i = 0; content.size() < 300000; ++i) content += "line " + std::to_string(i) + "\n";
  auto put = run(with({{"operation", "put"}, {"path", remote("large.txt")}, {"content", content}}));
  ASSERT_TRUE(put) << text_of(put);
  // Put is checked against the file on disk before get runs, so an error in one direction cannot
  // be cancelled out by the same error in the other.
  EXPECT_EQ(file_text(remote("large.txt")), content);
  auto got = run(with({{"operation", "get"}, {"path", remote("large.txt")}}));
  ASSERT_TRUE(got) << text_of(got);
  EXPECT_EQ(got->at("content").as_string(), content);
}

}  // namespace
}  // namespace corvane::sftp
