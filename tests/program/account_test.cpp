/*
 * Checks the masking of API keys, the lenient reading of JSON members, the refusal of links that
 * are not https, and the commands that forget or show stored credentials. The plain functions are
 * called directly with literal inputs. The command tests share a fixture that points
 * CORVANE_STATE_DIR at a directory of its own, write a credentials.json there, then compare the
 * text a command prints to a string stream.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "program/account.hpp"

namespace {

using namespace corvane::program;

TEST(MaskedKey, ShowsEndsOfLongKeysAndStarsForShortOnes) {
  EXPECT_EQ(masked_key("abcdefghijkl"), "abcd\u2026ijkl");
  // Nine characters is the shortest key shown in part: four from each end, so just the "e" is
  // hidden. At eight the two ends would give away the whole key, hence one star per character.
  EXPECT_EQ(masked_key("abcdefghi"), "abcd\u2026fghi");
  EXPECT_EQ(masked_key("abcdefgh"), "********");
  EXPECT_EQ(masked_key("ab"), "**");
  EXPECT_EQ(masked_key(""), "");
}

TEST(JsonFields, ReadOnlyWellFormedMembers) {
  const auto object = boost::json::parse(
      R"({"plus":"+42","blank":"42 ","fraction":5.0,"big":"18446744073709551616",
          "max":"18446744073709551615","negative":-1,"number":7,"minus":"-1","sign":"+",
          "empty":"","text":"hi","double_plus":"++1"})");
  // Text counts as a number when it is digits with at most one leading plus. "big" is UINT64_MAX +
  // 1 and must give nothing rather than wrap to 0, and 5.0 is refused although its value is whole.
  const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
      {"plus", 42},       {"blank", std::nullopt},    {"fraction", std::nullopt},
      {"big", std::nullopt}, {"max", UINT64_MAX},    {"negative", std::nullopt},
      {"number", 7},      {"minus", std::nullopt},    {"sign", std::nullopt},
      {"empty", std::nullopt}, {"missing", std::nullopt}, {"double_plus", std::nullopt},
  };
  for (const auto& [key, expected] : numbers) EXPECT_EQ(json_u64_field(object, key), expected) << key;
  // A document that is not an object gives no value instead of throwing.
  EXPECT_EQ(json_u64_field(boost::json::parse("[1]"), "0"), std::nullopt);

  EXPECT_EQ(json_text_field(object, "text"), "hi");
  EXPECT_EQ(json_text_field(object, "empty"), std::nullopt);
  EXPECT_EQ(json_text_field(object, "missing"), std::nullopt);
  EXPECT_EQ(json_text_field(object, "number"), std::nullopt);
  EXPECT_EQ(json_text_field(boost::json::parse("\"text\""), "text"), std::nullopt);
}

TEST(OpenInBrowser, RefusesLinksThatAreNotHttps) {
  EXPECT_FALSE(open_in_browser("http://example.com"));
  EXPECT_FALSE(open_in_browser("file:///etc/passwd"));
  EXPECT_FALSE(open_in_browser("--help"));
}

TEST(CurrentBinaryDir, IsTheTestProgramsDirectory) {
  auto dir = current_binary_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::setenv("CORVANE_STATE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_STATE_DIR");
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the record is on disk before a
  // command reads it. A second call replaces the first record.
  void save(std::string_view json) { std::ofstream(dir_ / "credentials.json") << json; }

  std::filesystem::path dir_;
};

TEST_F(AccountCommands, LogoutRemovesOnceThenHasNothingToForget) {
  save(R"({"api_key":"k","organization_uuid":"u","created_at":1767225600})");
  std::ostringstream first, second;
  ASSERT_TRUE(logout(first).has_value());
  ASSERT_TRUE(logout(second).has_value());
  const auto path = (dir_ / "credentials.json").string();
  EXPECT_EQ(first.str(), "Removed " + path +
                             "\n\nAny API key this machine used still exists \u2014 revoke it "
                             "under API Keys if the machine is gone for good.\n");
  EXPECT_EQ(second.str(), "Nothing to forget \u2014 this machine is not connected.\n");
}

TEST_F(AccountCommands, WhoamiShowsTheStoredRecord) {
  // Without organization_name the uuid stands in for the name, so it is printed twice.
  save(R"({"api_key":"abcdefghijkl","organization_uuid":"0000-1","created_at":1})");
  std::ostringstream out;
  ASSERT_TRUE(show_whoami(out).has_value());
  EXPECT_EQ(out.str(), "Organization: 0000-1\nOrg UUID:     0000-1\nAPI key:      abcd\u2026ijkl\n"
                       "Credentials:  " + (dir_ / "credentials.json").string() + "\n");

  save(R"({"api_key":"short","organization_uuid":"u","organization_name":"Acme"})");
  std::ostringstream named;
  ASSERT_TRUE(show_whoami(named).has_value());
  EXPECT_NE(named.str().find("Organization: Acme\n"), std::string::npos);
  EXPECT_NE(named.str().find("API key:      *****\n"), std::string::npos);
}

TEST_F(AccountCommands, WhoamiWithoutCredentialsFailsWithStatusOne) {
  for (const char* content : {"", "not json", R"({"api_key":"k"})",
                              R"({"api_key":"","organization_uuid":"u"})",
                              R"({"api_key":"k","organization_uuid":"u","created_at":"x"})"}) {
    // The empty entry writes nothing and comes first, while the directory is still fresh, so it
    // covers the absent file.
    if (*content) save(content);
    std::ostringstream out;
    auto result = show_whoami(out);
    ASSERT_FALSE(result.has_value()) << content;
    EXPECT_EQ(result.error(),
              "not connected \u2014 run `corvane login`, or pass --api-key / set CORVANE_API_KEY");
    EXPECT_EQ(out.str(), "");
  }
  // The exit happens in a child process, whose standard error is matched. The last malformed
  // record is still in place, so the command fails there too.
  EXPECT_EXIT(exit_on_error(show_whoami(std::cout)), ::testing::ExitedWithCode(1),
              "Error: not connected");
}

}  // namespace
