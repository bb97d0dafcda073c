#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "program/dotenv.hpp"

namespace {

using corvane::program::DotenvAssignment;
using corvane::program::find_dotenv;
using corvane::program::load_dotenv_from;
using corvane::program::parse_dotenv;
namespace fs = std::filesystem;

using Pairs = std::vector<DotenvAssignment>;

}  // namespace

namespace corvane::program {
void PrintTo(const DotenvAssignment& a, std::ostream* os) { *os << a.key << "=" << a.value; }
}  // namespace corvane::program

namespace {

struct ParseCase {
  const char* name;
  std::string text;
  Pairs expected;
  std::optional<std::size_t> malformed_line = std::nullopt;
};

// The environment the parser sees in these cases.
std::optional<std::string> fake_environment(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> env = {
      {"HOME", "/home/me"}, {"SET_IN_ENV", "from-env"}, {"Ärger", "umlaut"}};
  if (auto it = env.find(name); it != env.end()) return it->second;
  return std::nullopt;
}

TEST(DotenvParse, Table) {
  const std::vector<ParseCase> cases = {
      {"plain lines, blanks and comments",
       "A=1\n\n   \n# note\n  # indented note\nB=two\n",
       {{"A", "1"}, {"B", "two"}}},
      {"crlf and no final newline", "A=1\r\nB=2\r\nC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "A=1\n",
       {{"A", "1"}}},
      {"export prefix, or export as the key",
       "export A=1\nexport   B = 2\nexport=3\nexport =4\n",
       {{"A", "1"}, {"B", "2"}, {"export", "3"}, {"export", "4"}}},
      {"key characters", "_a.b9=x\nK.V=y\n", {{"_a.b9", "x"}, {"K.V", "y"}}},
      {"blanks around = and empty values",
       "A = 1\nB=\nC=   \nD=  # note\nE=#x\n",
       {{"A", "1"}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", ""}}},
      {"unquoted value ends at a blank; comment after it",
       "A=x # note\nB=x\t#c\nC=a#b\n",
       {{"A", "x"}, {"B", "x"}, {"C", "a#b"}}},
      {"single quotes are literal", "A='$HOME \\n \\q \"x\"'\n", {{"A", "$HOME \\n \\q \"x\""}}},
      {"double quotes keep blanks and escapes",
       R"(A="  x \"y\" \\ \$HOME \'\n z")"
       "\n",
       {{"A", "  x \"y\" \\ $HOME '\n z"}}},
      {"unquoted escapes",
       R"(A=my\ cool\ value\nnext\$x)"
       "\n",
       {{"A", "my cool value\nnext$x"}}},
      {"quoted pieces join",
       R"(A='a b'"c d"e)"
       "\n",
       {{"A", "a bc de"}}},
      {"quoted value over several lines",
       "A=\"line 1\nline 2\"\nB='x\n\ny' # note\nC=3\n",
       {{"A", "line 1\nline 2"}, {"B", "x\n\ny"}, {"C", "3"}}},
      {"substitution from the environment and earlier lines",
       "A=$HOME/x\nB=${HOME}y\nC=\"$A|${B}\"\nD=$MISSING.${MISSING}.\n",
       {{"A", "/home/me/x"}, {"B", "/home/mey"}, {"C", "/home/me/x|/home/mey"}, {"D", ".."}}},
      {"environment wins over the file in substitution",
       "SET_IN_ENV=file\nA=${SET_IN_ENV}\n",
       {{"SET_IN_ENV", "file"}, {"A", "from-env"}}},
      {"a name without braces stops at the first non letter or digit",
       "A1=v\nA=$A1_x$A1-$A1}\nB=${A1_x}\n",
       {{"A1", "v"}, {"A", "v_xv-v}"}, {"B", ""}}},
      {"names are letters and digits in the Unicode sense", "A=$Ärger!\n", {{"A", "umlaut!"}}},
      {"later lines see earlier values, not later ones",
       "A=${B}1\nB=${A}2\n",
       {{"A", "1"}, {"B", "12"}}},
      {"no substitution in single quotes or after an escape",
       "A='$HOME'\nB=\\$HOME\nC=\"\\${HOME}\"\n",
       {{"A", "$HOME"}, {"B", "$HOME"}, {"C", "${HOME}"}}},
      {"substitution right before a closing quote or a blank",
       "A=\"$HOME\"\nB=$HOME # c\n",
       {{"A", "/home/me"}, {"B", "/home/me"}}},
      {"a quote in a comment does not open a value",
       "A=1  # it's\nB=2\n",
       {{"A", "1"}, {"B", "2"}}},
      {"trailing blanks on a last line without line feed", "A=b \t", {{"A", "b"}}},
      {"non-ASCII values", "A=grüße\nB=\"日本\"\n", {{"A", "grüße"}, {"B", "日本"}}},
      {"malformed third line keeps the first two",
       "A=1\nB=2\nthis is not an assignment\nD=4\n",
       {{"A", "1"}, {"B", "2"}},
       3},
      {"unquoted value with a second word", "A=1\nB=two words\n", {{"A", "1"}}, 2},
      {"unknown escape", "A=1\nB=\"\\q\"\n", {{"A", "1"}}, 2},
      {"backslash ending the value", "A=1\nB=x\\\nC=3\n", {{"A", "1"}}, 2},
      {"missing closing brace", "A=1\nB=${HOME\n", {{"A", "1"}}, 2},
      {"unterminated quote", "A=1\nB=\"open\nC=3\n", {{"A", "1"}}, 2},
      {"key starting with a digit", "A=1\n1A=2\n", {{"A", "1"}}, 2},
      {"key without =", "A=1\nB\n", {{"A", "1"}}, 2},
      {"export without a key", "A=1\nexport\n", {{"A", "1"}}, 2},
      {"line count past a multi-line value",
       "A=\"x\ny\"\nB=1\nC\n",
       {{"A", "x\ny"}, {"B", "1"}},
       4},
      {"invalid UTF-8 stops at its line", "A=1\nB=\xff\nC=3\n", {{"A", "1"}}, 2},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_dotenv(c.text, fake_environment);
    EXPECT_EQ(parsed.assignments, c.expected) << c.name;
    EXPECT_EQ(parsed.malformed_line, c.malformed_line) << c.name;
  }
}

// A directory tree under the system temp directory, removed afterwards.
class DotenvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvane-dotenv-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b" / "c");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(DotenvFiles, FoundInTheNearestAncestorPassingOverDirectories) {
  write(root_ / ".env", "X=root\n");
  write(root_ / "a" / ".env", "X=a\n");
  fs::create_directory(root_ / "a" / "b" / ".env");  // a directory of that name is skipped
  EXPECT_EQ(find_dotenv(root_ / "a" / "b" / "c"), root_ / "a" / ".env");
  EXPECT_EQ(find_dotenv(root_ / "a"), root_ / "a" / ".env");
  fs::remove(root_ / "a" / ".env");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b" / "c"), root_ / ".env");
}

TEST_F(DotenvFiles, LoadsFromAParentAndKeepsVariablesAlreadySet) {
  const std::string prefix = "CORVANE_DOTENV_TEST_" + std::to_string(::getpid()) + "_";
  const std::string fresh = prefix + "FRESH";
  const std::string kept = prefix + "KEPT";
  const std::string invalid = prefix + "INVALID";
  const std::string after_bad = prefix + "AFTER_BAD";
  ::setenv(kept.c_str(), "from-env", 1);
  ::setenv(invalid.c_str(), "\xff", 1);  // not valid UTF-8: counts as unset
  write(root_ / "a" / ".env", fresh + "=file\n" + kept + "=file\n" + invalid + "=file\n" +
                                  "bad line\n" + after_bad + "=file\n");

  EXPECT_EQ(load_dotenv_from(root_ / "a" / "b" / "c"), 2u);
  EXPECT_STREQ(std::getenv(fresh.c_str()), "file");
  EXPECT_STREQ(std::getenv(kept.c_str()), "from-env");
  EXPECT_STREQ(std::getenv(invalid.c_str()), "file");
  EXPECT_EQ(std::getenv(after_bad.c_str()), nullptr);
  for (const auto& name : {fresh, kept, invalid}) ::unsetenv(name.c_str());
}

}  // namespace
