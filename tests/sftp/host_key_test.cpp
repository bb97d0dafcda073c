// The host-key decision: fingerprint texts, their normal form and the policy table.

#include <gtest/gtest.h>

#include "sftp/host_key.hpp"
#include "support/log_lines.hpp"

namespace corvane::sftp {
namespace {

// The SSH wire form of an ed25519 key and its fingerprint as ssh-keygen -lf prints it.
const std::string kBlob = [] {
  std::string b;
  auto put_string = [&](std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    b += static_cast<char>(n >> 24);
    b += static_cast<char>(n >> 16);
    b += static_cast<char>(n >> 8);
    b += static_cast<char>(n);
    b += s;
  };
  put_string("ssh-ed25519");
  put_string(std::string(32, '\x01'));
  return b;
}();

constexpr std::string_view kAcceptAnyWarning =
    "sftp: accept_any_host_key is set \u2014 the server's identity is not being verified";

TEST(HostKey, FingerprintIsUnpaddedBase64OfSha256) {
  const std::string fp = fingerprint_of_key_blob(kBlob);
  EXPECT_TRUE(fp.starts_with("SHA256:"));
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_EQ(fp.find('='), std::string::npos);
}

TEST(HostKey, NormalFormRemovesOnlyBlanksPrefixesAndPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SHA256:abc", "abc"},
      {"abc", "abc"},
      {"SHA256:abc=", "abc"},
      {"abc==", "abc"},
      {"  SHA256:abc \n", "abc"},
      {"SHA256:SHA256:abc", "abc"},
      // Letter case, inner blanks and other prefixes stay.
      {"sha256:abc", "sha256:abc"},
      {"SHA256:a bc", "a bc"},
      {"MD5:ab:cd", "MD5:ab:cd"},
      {"", ""},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(normalize_fingerprint(text), normal) << text;
}

TEST(HostKey, PolicyTable) {
  auto& log = testing::LogLines::get();
  const std::string actual = fingerprint_of_key_blob(kBlob);
  const std::string bare = actual.substr(7);
  std::string changed = actual;
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::optional<std::string> pinned;
    bool accept_any;
    bool accepted;
  };
  const Case cases[] = {
      {actual, false, true},
      {bare, false, true},
      {actual + "=", false, true},
      {" \t" + bare + "\n", false, true},
      {"sha256:" + bare, false, false},
      {changed, false, false},
      {"", false, false},  // present but empty refuses every key
      {std::nullopt, false, false},
      {changed, true, true},  // accept-any does not consult the pin
      {std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_host_key(HostKeyPolicy{c.pinned, c.accept_any}, kBlob), c.accepted)
        << c.pinned.value_or("(none)") << " accept_any=" << c.accept_any;
  }

  log.clear();
  check_host_key(HostKeyPolicy{changed, false}, kBlob);
  auto mismatch = log.events("sftp: host key does not match the pinned fingerprint");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(mismatch[0].at("target").as_string(), "corvane_sftp");
  EXPECT_EQ(mismatch[0].at("fields").at("expected").as_string(), changed);
  EXPECT_EQ(mismatch[0].at("fields").at("actual").as_string(), actual);
  // Accept-any warns on every check; no pin and no accept-any refuses silently.
  log.clear();
  check_host_key(HostKeyPolicy{std::nullopt, false}, kBlob);
  check_host_key(HostKeyPolicy{std::nullopt, true}, kBlob);
  check_host_key(HostKeyPolicy{std::nullopt, true}, kBlob);
  auto warnings = log.events(kAcceptAnyWarning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].at("level").as_string(), "WARN");
}

}  // namespace
}  // namespace corvane::sftp
