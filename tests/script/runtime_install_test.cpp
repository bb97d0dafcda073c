// `runtime install` against a loopback server publishing the download layout (and once over https
// with `openssl s_server -WWW`): a signed worker installs; a checksum mismatch, a bad signature,
// an address that is not https and an existing target without --force are refused.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/block_on.hpp"
#include "core/byte_encoding.hpp"
#include "core/file_text.hpp"
#include "core/hmac.hpp"
#include "http_client/services.hpp"
#include "script/runtime_install.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_front.hpp"

namespace corvane::script {
namespace {

namespace fs = std::filesystem;

// An Ed25519 key pair made for the test: the raw public key in hex and a signer.
class SigningKey {
 public:
  // Keygen allocates a new key because key_ starts out null, and the destructor frees it; the
  // context is needed only during generation and frees itself.
  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key_);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  std::string public_hex() const {
    // A raw Ed25519 public key is 32 bytes, so the hex form has the 64 digits the installer asks
    // for. n goes in as the buffer size and comes back as the number of bytes written.
    std::string raw(32, '\0');
    std::size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &n);
    return hex_lower(raw);
  }
  std::string sign(std::string_view message) const {
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing: OpenSSL wants no digest named here and takes the whole message
    // in one call, with no update step. The result is 64 raw bytes, not text.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Doubles as map key and request target, hence the leading slash. The version in it matches
// latest.version in `publish`, and the platform is the one the tests expect the installer to
// choose.
constexpr std::string_view kWorkerPath = "/runtimes/js/deno/2.1.0/linux/x86_64/corvane-runtime-js-deno";

// What the loopback server serves, keyed by request target, and the targets asked for in order of
// arrival. The request handler holds the mutex while it uses both.
struct Layout {
  std::map<std::string, std::string> files;
  std::vector<std::string> requested;
  std::mutex mutex;

  // The signature covers the checksum line and not the worker, so the installer needs both the
  // signature and the digest to tie a worker to the key. Passing another line or another key
  // breaks one link of that chain.
  void publish(const SigningKey& key, std::string worker, std::string checksum_line = {}) {
    // Must run before the worker is moved into the map below, or the digest would be that of a
    // moved-from string. An empty argument means the default line, so the case for an empty
    // checksum file passes whitespace instead.
    if (checksum_line.empty()) checksum_line = crypto::sha256_hex(worker) + "  *corvane-runtime-js-deno\n";
    files["/runtimes/js/deno/latest.version"] = "2.1.0\n";
    files[std::string(kWorkerPath)] = std::move(worker);
    files[std::string(kWorkerPath) + ".sha256"] = checksum_line;
    files[std::string(kWorkerPath) + ".sha256.sig"] = key.sign(checksum_line);
  }
};

class RuntimeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/corvane-install-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ / "bin");
    server_ = std::make_unique<testing::FakeServer>(
        [this](const testing::SeenRequest& req, testing::Connection& conn) {
          std::lock_guard lock(layout_.mutex);
          layout_.requested.push_back(req.target);
          auto it = layout_.files.find(req.target);
          if (it == layout_.files.end()) return conn.reply(404, "not found");
          conn.reply(200, it->second);
        });
  }
  void TearDown() override {
    // The handler uses members of this fixture, so the server goes first, before the directory and
    // the members.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  InstallContext context(std::string base = {}) {
    InstallContext c;
    if (base.empty()) base = server_->url("/");
    // Stands in for the process environment. base and the key are copied, while the override is
    // read through `this` at each lookup. An override holding an empty string still replaces the
    // key, which is how the message for an unset key is reached.
    c.env = [base, key = key_.public_hex(), this](std::string_view name) -> std::optional<std::string> {
      if (name == "CORVANE_DOWNLOAD_URL") return base;
      if (name == "CORVANE_DOWNLOAD_PUBLIC_KEY") return public_key_override_.value_or(key);
      return std::nullopt;
    };
    c.binary_dir = [this]() -> std::expected<fs::path, std::string> { return dir_ / "bin"; };
    // Each install of a test writes to the same stream, so the text accumulates; comparing it
    // whole works only after the first install.
    c.out = &out_;
    return c;
  }

  std::string install(InstallRequest request, InstallContext c) {
    // Blocks until the install is done, so the tests can look at files and requests right after.
    // Success and failure become one string, and a failed comparison then prints the installer's
    // error.
    auto done = core::block_on(testing::test_runtime(), install_runtime(std::move(request), std::move(c)));
    return done ? "ok" : done.error();
  }
  std::string install(InstallRequest request = {}) { return install(std::move(request), context()); }

  fs::path dir_;
  SigningKey key_;
  Layout layout_;
  std::unique_ptr<testing::FakeServer> server_;
  std::ostringstream out_;
  std::optional<std::string> public_key_override_;
};

TEST_F(RuntimeInstall, InstallsASignedWorkerBesideTheProgram) {
  layout_.publish(key_, "#!/bin/sh\necho worker\n");
  ASSERT_EQ(install(), "ok");
  const fs::path target = dir_ / "bin" / "corvane-runtime-js-deno";
  EXPECT_EQ(*files::read_file_bytes(target), "#!/bin/sh\necho worker\n");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // 22 bytes is `#!/bin/sh` and its newline, 10, plus `echo worker` and its newline, 12.
  EXPECT_EQ(out_.str(), "Installing js-deno 2.1.0 for linux/x86_64\n  22 bytes, checksum OK\n\nInstalled " +
                            target.string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "bin" / ("download-" + std::to_string(::getpid()))));

  // A second install without --force stops before downloading anything.
  layout_.requested.clear();
  EXPECT_EQ(install(), target.string() + " already exists. Re-run with --force to replace it.");
  EXPECT_EQ(layout_.requested, std::vector<std::string>{"/runtimes/js/deno/latest.version"});

  // With --force and a pinned version (trimmed; no latest-version fetch) it is replaced.
  layout_.publish(key_, "new worker");
  layout_.requested.clear();
  ASSERT_EQ(install(InstallRequest{.version = " 2.1.0 \n", .force = true}), "ok");
  EXPECT_EQ(*files::read_file_bytes(target), "new worker");
  EXPECT_EQ(layout_.requested.front(), std::string(kWorkerPath));
}

TEST_F(RuntimeInstall, AnotherDirectoryGetsTheNote) {
  layout_.publish(key_, "w");
  const fs::path other = dir_ / "elsewhere" / "deep";
  ASSERT_EQ(install(InstallRequest{.dir = other}), "ok");
  EXPECT_TRUE(fs::exists(other / "corvane-runtime-js-deno"));
  EXPECT_NE(out_.str().find("Note: this is not beside the engine binary, so set CORVANE__RUNTIME_DIR=" +
                            other.string() +
                            " (or CORVANE__SCRIPT_RUNTIME_JS to the file) for the engine to find it.\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(RuntimeInstall, RefusesWhatItCannotTrust) {
  const fs::path target = dir_ / "bin" / "corvane-runtime-js-deno";
  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::string worker_url = server_->url(kWorkerPath);
  const std::vector<Case> cases = {
      {"a checksum that does not match",
       [&] {
         // key_ signs the wrong digest, so the signature holds and only the comparison with the
         // download can refuse it.
         layout_.publish(key_, "tampered", crypto::sha256_hex("original") + "  corvane-runtime-js-deno\n");
       },
       "checksum mismatch \u2014 refusing to install.\n  published: " + crypto::sha256_hex("original") +
           "\n  downloaded: " + crypto::sha256_hex("tampered")},
      {"a checksum signed by another key",
       [&] {
         // Worker and digest agree here; only the signer differs from the public key given in
         // `context`.
         SigningKey other;
         layout_.publish(other, "w");
       },
       "the checksum file's signature does not verify against CORVANE_DOWNLOAD_PUBLIC_KEY \u2014 "
       "refusing to install"},
      {"a checksum for another file",
       [&] { layout_.publish(key_, "w", crypto::sha256_hex("w") + " other-file\n"); },
       "the checksum file is for 'other-file', not 'corvane-runtime-js-deno' \u2014 refusing to install"},
      {"an empty checksum file", [&] { layout_.publish(key_, "w", "\n  \r\n"); }, "the checksum file is empty"},
      {"no signature published",
       [&] {
         layout_.publish(key_, "w");
         layout_.files.erase(std::string(kWorkerPath) + ".sha256.sig");
       },
       "could not download the checksum's signature: the server answered 404 Not Found\n  " +
           worker_url + ".sha256.sig"},
      {"a version that is not published",
       [&] {
         layout_.publish(key_, "w");
         layout_.files.erase(std::string(kWorkerPath));
       },
       "could not download the worker: the server answered 404 Not Found\n  " + worker_url +
           "\n  If this is a 404, that version is not published for linux/x86_64."},
      {"an empty latest version",
       [&] {
         layout_.publish(key_, "w");
         layout_.files["/runtimes/js/deno/latest.version"] = "\n";
       },
       server_->url("/runtimes/js/deno/latest.version") + " is empty, so there is no version to install"},
  };
  for (const auto& c : cases) {
    layout_.files.clear();
    c.arrange();
    EXPECT_EQ(install(), c.expected) << c.why;
    // No case may leave the worker behind. A leftover could also make the next case, which does
    // not force, stop at the existing file.
    EXPECT_FALSE(fs::exists(target)) << c.why;
  }
  // A digest in upper case matches; a file holding only the digest is accepted.
  layout_.publish(key_, "w", crypto::sha256_hex("w"));
  auto& line = layout_.files[std::string(kWorkerPath) + ".sha256"];
  // Only the digest is in this line, so this raises a to f and leaves the digits alone. toupper
  // needs the unsigned cast, as a negative char is out of its range.
  for (auto& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The line changed, so the signature published with it no longer fits and has to be made anew.
  // This one is Base64 while `publish` stores raw bytes, so both forms must be accepted.
  layout_.files[std::string(kWorkerPath) + ".sha256.sig"] = base64::encode(key_.sign(line));
  EXPECT_EQ(install(), "ok");
}

TEST_F(RuntimeInstall, SettingsAndNames) {
  layout_.publish(key_, "w");
  // No hyphen, no language, no implementation, and only blanks, which are trimmed and so quoted as
  // ''.
  for (const char* name : {"js", "-deno", "js-", "  "}) {
    EXPECT_EQ(install(InstallRequest{.runtime = name}),
              "'" + std::string(name == std::string("  ") ? "" : name) +
                  "' is not a runtime name. Expected <language>-<implementation>, for example js-deno.");
  }
  // js-deno-canary is language js, implementation deno-canary.
  EXPECT_EQ(install(InstallRequest{.runtime = "js-deno-canary"}),
            "could not read the published version for js-deno-canary: the server answered 404 Not "
            "Found\n  " + server_->url("/runtimes/js/deno-canary/latest.version"));
  // Two trailing slashes on the base give no doubled slash.
  EXPECT_EQ(install({}, context(server_->url("/") + "/")), "ok");

  auto no_server = context();
  no_server.env = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(install({}, no_server),
            "CORVANE_DOWNLOAD_URL is not set: set it to the https address of the server that "
            "publishes the script runtimes");
  // The fixture's own server is plain http as well and is accepted, because it runs on this
  // machine.
  EXPECT_EQ(install({}, context("http://example.com/dl")),
            "CORVANE_DOWNLOAD_URL: http://example.com/dl is not an https address (plain http is "
            "allowed only to this machine)");
  public_key_override_ = "";
  // An empty key reads as unset. The worker installed above still exists, yet the setting is what
  // gets reported, so settings are checked before the target. The first 40 characters are the
  // fixed part up to the colon and space.
  EXPECT_EQ(install({}, context()).substr(0, 40), "CORVANE_DOWNLOAD_PUBLIC_KEY is not set: ");
  public_key_override_ = "abcd";
  EXPECT_EQ(install({}, context()),
            "CORVANE_DOWNLOAD_PUBLIC_KEY is not an Ed25519 public key (64 hexadecimal digits or PEM)");
}

TEST_F(RuntimeInstall, RedirectsMustStayTrusted) {
  layout_.publish(key_, "w");
  // Sends the version request on to this machine, which is allowed over plain http, and the rest
  // to another host, which is not. The install thus gets past the version and fails on the worker.
  testing::FakeServer redirecting([&](const testing::SeenRequest& req, testing::Connection& conn) {
    if (req.target == "/runtimes/js/deno/latest.version") {
      return conn.reply(302, "", {{"Location", server_->url("/runtimes/js/deno/latest.version")}});
    }
    conn.reply(302, "", {{"Location", "http://example.com" + req.target}});
  });
  // The refusal names the redirect's target, while the address under it is the one first asked
  // for.
  EXPECT_EQ(install({}, context(redirecting.url("/"))),
            "could not download the worker: http://example.com" + std::string(kWorkerPath) +
                " is not an https address (plain http is allowed only to this machine)\n  " +
                redirecting.url(kWorkerPath) +
                "\n  If this is a 404, that version is not published for linux/x86_64.");
}

TEST_F(RuntimeInstall, OverHttpsFromOpensslServer) {
  const fs::path www = dir_ / "www";
  fs::create_directories(www);
  if (http_client::testing::find_program("openssl").empty() ||
      !testing::make_test_certificates(dir_)) {
    if (http_client::testing::services_required()) FAIL() << "openssl could not make certificates";
    GTEST_SKIP() << "openssl is not available";
  }
  layout_.publish(key_, "worker over tls");
  for (const auto& [path, body] : layout_.files) {
    // Without its leading slash: joining an absolute path would discard www and point at the
    // filesystem root.
    fs::create_directories((www / path.substr(1)).parent_path());
    std::ofstream(www / path.substr(1), std::ios::binary) << body;
  }
  const std::string openssl = http_client::testing::find_program("openssl");
  int port = 0;
  // The callback builds the command for the port it is given, and port is read afterwards for the
  // base address. www is handed over because -WWW serves files relative to the server's working
  // directory.
  const auto server = http_client::testing::start_on_free_port(
      [&](int free) {
        return std::vector<std::string>{openssl, "s_server", "-quiet", "-WWW", "-accept",
                                        std::to_string(free), "-cert",
                                        (dir_ / "server.crt").string(), "-key",
                                        (dir_ / "server.key").string()};
      },
      port, www.string());
  ASSERT_TRUE(server) << "openssl s_server did not start";
  auto c = context("https://localhost:" + std::to_string(port));
  // The certificate comes from a test authority the system does not know, so its root has to be
  // passed for the handshake to succeed.
  c.roots_pem = *files::read_file_text(dir_ / "ca.crt");
  ASSERT_EQ(install({}, c), "ok");
  EXPECT_EQ(*files::read_file_bytes(dir_ / "bin" / "corvane-runtime-js-deno"), "worker over tls");
}

}  // namespace
}  // namespace corvane::script
