#pragma once
// The aiosmtpd peer of scripts/services/smtp.sh as the e-mail tests see it: its listeners, the
// login, and the messages it delivered (found by a token in their recipients).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/types/email_smtp.hpp"
#include "core/block_on.hpp"
#include "support/service_env.hpp"
#include "support/test_runtime.hpp"

namespace corvane::email::testing {

inline core::Runtime& runtime() { return corvane::testing::test_runtime(); }

struct SmtpPeer {
  std::string dir, user, pass;
  int starttls = 0, plain = 0, cram = 0, legacy = 0;
  int weak = 0;  // STARTTLS to TLS 1.2 with AES128-SHA only
  std::optional<std::string> implicit_host;

  config::EmailSmtp smtp(int port, std::optional<bool> tls = std::nullopt, bool login = true) const {
    config::EmailSmtp s;
    s.server = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(port);
    s.tls = tls;
    if (login) {
      s.user = user;
      s.pass = pass;
    }
    return s;
  }

  // The delivered messages whose recipients contain `token`, oldest first.
  std::vector<boost::json::object> delivered(std::string_view token) const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/mail"))
      if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<boost::json::object> out;
    for (const auto& f : files) {
      std::ifstream in(f);
      std::stringstream text;
      text << in.rdbuf();
      auto record = boost::json::parse(text.str()).as_object();
      for (const auto& r : record.at("rcpt_tos").as_array()) {
        if (std::string_view(r.as_string()).find(token) != std::string_view::npos) {
          out.push_back(record);
          break;
        }
      }
    }
    return out;
  }
};

// A recipient address of this test alone.
inline std::string unique_address(std::string_view tag) {
  static std::atomic<int> counter{0};
  return std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
         "@corvane.test";
}

}  // namespace corvane::email::testing

// Binds `peer` to the SMTP peer; the process trusts its CA from here on.
#define REQUIRE_SMTP_PEER(peer)                                                             \
  REQUIRE_SERVICE_ENV(peer##_dir, "CORVANE_TEST_SMTP_DIR", "smtp.sh");                      \
  ::corvane::email::testing::SmtpPeer peer;                                                 \
  peer.dir = peer##_dir;                                                                    \
  peer.user = *::corvane::testing::service_env("CORVANE_TEST_SMTP_USER");                   \
  peer.pass = *::corvane::testing::service_env("CORVANE_TEST_SMTP_PASS");                   \
  peer.starttls = std::stoi(*::corvane::testing::service_env("CORVANE_TEST_SMTP_STARTTLS_PORT")); \
  peer.plain = std::stoi(*::corvane::testing::service_env("CORVANE_TEST_SMTP_PLAIN_PORT"));  \
  peer.cram = std::stoi(*::corvane::testing::service_env("CORVANE_TEST_SMTP_CRAM_PORT"));    \
  peer.legacy = std::stoi(*::corvane::testing::service_env("CORVANE_TEST_SMTP_LEGACY_PORT")); \
  peer.weak = std::stoi(*::corvane::testing::service_env("CORVANE_TEST_SMTP_WEAK_PORT"));    \
  peer.implicit_host = ::corvane::testing::service_env("CORVANE_TEST_SMTP_IMPLICIT_HOST");  \
  ::setenv("SSL_CERT_FILE", ::corvane::testing::service_env("CORVANE_TEST_SMTP_CA")->c_str(), 1)
