// `corvane login` against a loopback stand-in of the control plane's login service, and the saved
// credentials it writes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include <boost/json.hpp>

#include "program/account.hpp"
#include "program/login.hpp"
#include "program/process_support.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace corvane::program {
namespace {

using corvane::testing::FakeServer;
using corvane::testing::TempDir;

// Runs the device login against a scripted service and checks what is printed, sent and saved. A
// login posts a start request, shows the user code, then polls until a reply settles it; approval
// writes the credentials file that read_credentials() and show_whoami() read back. The service
// address and the state directory come from environment variables, which the fixture sets and
// clears. This key is a constant so that the tests can search the output for it.
constexpr std::string_view kKey = "cxk_live_0123456789abcdef";

// The login service: the start reply and the poll replies in order (the last one repeats).
struct LoginService {
  // An interval of 0 asks for no pause between polls, which keeps the tests quick, and 60 seconds
  // leave ample time before the code expires.
  std::string start = R"({"data":{"CreateRequest":{"data":{"device_code":"dev-1",)"
                      R"("user_code":"ABCD-EFGH","verification_uri":"https://console.example/d",)"
                      R"("interval":0,"expires_in":60}}}})";
  std::vector<std::string> polls;
  std::mutex mutex;
  // Each entry is the target, a space and the body, so one string search covers both.
  std::vector<std::string> bodies;
  // Comes after the members its handler uses, so it is destroyed before them.
  FakeServer server{[this](const corvane::testing::SeenRequest& req, corvane::testing::Connection& c) {
    std::lock_guard lock(mutex);
    bodies.push_back(req.target + " " + req.body);
    if (req.target == "/accounts/device/start") {
      c.reply(200, start);
      return;
    }
    // Any target other than the start counts as a poll.
    std::string reply = polls.empty() ? "{}" : polls.front();
    // The last reply is kept, so a client that polls more often than the script foresees gets the
    // same answer again.
    if (polls.size() > 1) polls.erase(polls.begin());
    c.reply(200, reply);
  }};
};

// Wraps the inner data in the same layers of envelope that the start reply has.
std::string poll_reply(std::string_view data) {
  return std::string(R"({"data":{"Poll":{"data":)") + std::string(data) + "}}}";
}

// The base address ends in two slashes, yet the service matches the exact path
// /accounts/device/start, so the client has to drop them. The state directory lies two levels
// below the temporary one, and the login has to create both.
struct LoginTest : ::testing::Test {
  TempDir dir;
  LoginService service;
  void SetUp() override {
    ::setenv("CORVANE_API_BASE", ("http://127.0.0.1:" + std::to_string(service.server.port()) + "//").c_str(), 1);
    ::setenv("CORVANE_STATE_DIR", (dir.path() / "state" / "nested").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_API_BASE");
    ::unsetenv("CORVANE_STATE_DIR");
  }
  // Runs the whole flow to its end before returning, so out and the service's records can be read
  // right after.
  std::expected<void, std::string> login(std::ostringstream& out) {
    return corvane::testing::run_on_test_runtime(login_device_flow(true, out));
  }
};

TEST_F(LoginTest, ApprovalSavesPrivateCredentials) {
  // The pending reply comes first, so the login must poll again rather than take the first answer
  // as final.
  service.polls = {poll_reply(R"({"status":"pending"})"),
                   poll_reply(std::string(R"({"status":"approved","api_key":")") +
                              std::string(kKey) +
                              R"(","organization_uuid":"org-1","organization_name":"Acme"})")};
  ::umask(0);  // the file and directory stay private whatever the umask
  std::ostringstream out;
  auto done = login(out);
  ::umask(022);
  ASSERT_TRUE(done) << done.error();
  // The key must not show up in anything printed, neither here nor by whoami below.
  EXPECT_EQ(out.str().find(kKey), std::string::npos);
  EXPECT_NE(out.str().find("  Confirm this code in your browser:  ABCD-EFGH\n  https://console.example/d\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("  Connected to Acme\n"), std::string::npos);

  const auto file = dir.path() / "state" / "nested" / "credentials.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory is checked as well as the file: 0700 for the one, 0600 for the other.
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto saved = read_credentials();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->api_key, kKey);
  EXPECT_EQ(saved->organization_name, "Acme");
  EXPECT_GT(saved->created_at, 0u);

  std::ostringstream who;
  ASSERT_TRUE(show_whoami(who));
  EXPECT_EQ(who.str().find(kKey), std::string::npos);
  // Of the key only the first four and the last four characters are shown, with an ellipsis
  // between them.
  EXPECT_NE(who.str().find("API key:      cxk_\u2026cdef\n"), std::string::npos) << who.str();

  const auto first = service.bodies.front();
  EXPECT_EQ(first.find("/accounts/device/start {\"client_name\":"), 0u) << first;
  EXPECT_NE(service.bodies.back().find(R"({"device_code":"dev-1"})"), std::string::npos);

  // A second login says the machine is connected already.
  std::ostringstream again;
  // The second login is denied, but the notice is still the first thing printed: it comes from the
  // saved file, not from the service's answer.
  service.polls = {poll_reply(R"({"status":"denied"})")};
  EXPECT_FALSE(login(again));
  EXPECT_EQ(again.str().find("Already connected to Acme \u2014 "), 0u) << again.str();
}

TEST_F(LoginTest, RefusalsEndWithTheirLine) {
  // Each status has a message of its own. Approval alone is not enough: a reply without a key or
  // without an organization is refused too.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"denied"})", "that request was denied in the browser"},
      {R"({"status":"expired"})",
       "that code expired before it was approved \u2014 run `corvane login` again"},
      {R"({"status":"consumed"})", "that code was already used \u2014 run `corvane login` again"},
      {R"({"status":"invalid"})", "the server does not recognise this login request"},
      {R"({"status":"approved","organization_uuid":"org-1"})", "approved, but the server returned no key"},
      {R"({"status":"approved","api_key":"k"})", "approved, but the server returned no organization"},
  };
  for (const auto& [reply, message] : cases) {
    service.polls = {poll_reply(reply)};
    std::ostringstream out;
    auto done = login(out);
    // Must stop the test, since reading error() of an expected that holds a value is undefined.
    ASSERT_FALSE(done) << reply;
    EXPECT_EQ(done.error(), message);
  }
  EXPECT_FALSE(read_credentials()) << "nothing is written before approval";
}

TEST_F(LoginTest, StartRepliesWithoutData) {
  // In the first case the "errors" list wins over the single "error" beside it, and its entries
  // are joined with "; ". A top-level "errors" object has its values joined the same way, while an
  // array there gives the general message. The last case has data but no device_code.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"data":{"a":{"error":"action 'x' failed"},"b":{"errors":["one","two"]}}})", "one; two"},
      {R"({"errors":{"x":"first","y":"second"}})", "first; second"},
      {R"({"errors":["only"]})", "the server did not start a login request"},
      {R"({"data":{"CreateRequest":{"data":{"user_code":"U"}}}})",
       "the server did not return a device code"},
  };
  for (const auto& [reply, message] : cases) {
    service.start = reply;
    std::ostringstream out;
    auto done = login(out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), message);
  }
}

TEST_F(LoginTest, ExpiryWithoutPollingAndPlainHttpElsewhere) {
  // With expires_in 0 the code has run out before the first poll, so the start request is the only
  // one sent.
  service.start = R"({"data":{"CreateRequest":{"data":{"device_code":"d","user_code":"U",)"
                  R"("verification_uri":"https://x","interval":1,"expires_in":0}}}})";
  std::ostringstream out;
  auto done = login(out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "that code expired before it was approved \u2014 run `corvane login` again");
  EXPECT_EQ(service.bodies.size(), 1u) << "no poll was sent";

  ::setenv("CORVANE_API_BASE", "http://login.example.com", 1);
  auto refused = login(out);
  ASSERT_FALSE(refused);
  // Plain http is refused for a remote host, and the message points to https; for localhost,
  // checked next, it is accepted.
  EXPECT_NE(refused.error().find("https"), std::string::npos) << refused.error();
  ::setenv("CORVANE_API_BASE", "http://localhost:1/", 1);
  EXPECT_TRUE(api_base_from_environment());
  ::setenv("CORVANE_API_BASE", "/", 1);
  // Nothing is left of "/" once its slash is dropped, so the default applies as if no address had
  // been given.
  EXPECT_EQ(api_base_from_environment(), std::string(kDefaultApiBase));
}

// Unknown members are ignored, blanks around the value are allowed, and an array of the four
// values without names is accepted. An empty key, a missing organization, a repeated member, text
// after the value, and a created_at that is negative or has a fraction each make the file
// unusable.
TEST(SavedCredentials, ReadingRules) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"api_key":"k","organization_uuid":"o","organization_name":null,"created_at":5})", true},
      {R"({"api_key":"k","organization_uuid":"o","extra":[1]})", true},
      {R"(["k","o",null,7])", true},
      {R"( {"api_key":"k","organization_uuid":"o"} )", true},
      {R"({"api_key":"","organization_uuid":"o"})", false},
      {R"({"api_key":"k","organization_uuid":"o","created_at":-1})", false},
      {R"({"api_key":"k","organization_uuid":"o","created_at":1.5})", false},
      {R"({"api_key":"k"})", false},
      {R"({"api_key":"k","api_key":"k","organization_uuid":"o"})", false},
      {R"({"api_key":"k","organization_uuid":"o"} x)", false},
  };
  for (const auto& [text, usable] : cases) EXPECT_EQ(parse_credentials(text).has_value(), usable) << text;
  // created_at may be missing and is then 0.
  EXPECT_EQ(parse_credentials(R"({"api_key":"k","organization_uuid":"o"})")->created_at, 0u);

  Credentials c;
  c.api_key = "k";
  c.organization_uuid = "o";
  c.created_at = 9;
  // The text is pinned to the character: two spaces of indent, null for a missing name and no
  // newline at the end. Reading it back must give equal credentials.
  EXPECT_EQ(credentials_text(c),
            "{\n  \"api_key\": \"k\",\n  \"organization_uuid\": \"o\",\n  \"organization_name\": "
            "null,\n  \"created_at\": 9\n}");
  EXPECT_EQ(parse_credentials(credentials_text(c)), c);
}

// Runs the program as a separate process, so the variables go to the child and this process's
// environment stays as it is. The failure gives exit status 1 and one line on standard error,
// while progress goes to standard output.
TEST(LoginProcess, DeniedEndsWithStatusOne) {
  LoginService service;
  service.polls = {poll_reply(R"({"status":"denied"})")};
  TempDir dir;
  corvane::testing::Process login(
      {"login", "--no-browser"}, dir.path(),
      {{"CORVANE_API_BASE", "http://127.0.0.1:" + std::to_string(service.server.port())},
       {"CORVANE_STATE_DIR", (dir.path() / "state").string()}});
  EXPECT_EQ(login.wait(), 1);
  EXPECT_EQ(login.err(), "Error: that request was denied in the browser\n");
  EXPECT_NE(login.out().find("  Waiting for approval\u2026\n"), std::string::npos) << login.out();
}

}  // namespace
}  // namespace corvane::program
