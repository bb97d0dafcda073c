// The API documentation as the server serves it: the store before and after builds, rebuilds on
// the change signal, the document's title, description and server, the page, the embedded UI
// files, the precedence of interfaces, secrets kept out, and documents that validate as OpenAPI.

#include "http_server/docs_store.hpp"

#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>

#include "core/json_write.hpp"
#include "docs_support.hpp"
#include "http_server/docs_assets.hpp"
#include "http_server/docs_document.hpp"
#include "support/docs_peers.hpp"
#include "test_server.hpp"

namespace corvane::http_server::testing {
namespace {

// The three configurations below differ in the docs key: true here, missing in the next, false in
// the last. Only this one is expected in the document, so a missing key has to count as false.
constexpr std::string_view kDocumented = R"(name: shop
docs: true
interfaces:
  orders:
    actions: []
)";
constexpr std::string_view kUndocumented = R"(name: hidden
interfaces:
  secret_route:
    actions: []
)";
constexpr std::string_view kSwitchedOff = R"(name: off
docs: false
interfaces:
  off_route:
    actions: []
)";
// Each secret is a distinct string without characters that JSON escapes, so a plain search of the
// raw reply finds it and the failure message says which one leaked.
constexpr std::string_view kSecrets = R"(name: guarded
docs: true
interfaces:
  guarded:
    method: POST
    actions:
      - name: Headers
        input: a|headers|
        assert:
          tests:
            - value: authorization
              is_valid_jwt:
                secret: jwt-secret-9f2c
                public_key: jwt-public-key-77ab
            - value: x-signature
              is_valid_hmac:
                secret: hmac-secret-1d4e
                body: "{{body}}"
      - name: Body
        input: a|body|
        assert:
          tests:
            - value: code
              is_valid_totp:
                secret: totp-secret-JBSWY3DPEHPK3PXP
)";

// Polls every 10 ms, up to 400 times, so a condition that never comes true costs about four
// seconds.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks once more, since the condition may have come true during the last sleep.
  return done();
}

// The server and the builder meet only in store_: the builder writes the document there and the
// server answers from it. start_with must come before spawn_builder, because store_ is null until
// then.
class DocsServerTest : public ServerFixture {
 protected:
  void start_with(std::vector<std::shared_ptr<const config::IntegrationConfig>> configs) {
    store_ = std::make_shared<DocsStore>();
    start(std::move(configs), [this](ServerOptions& options) { options.docs = store_; });
  }

  std::shared_ptr<DocsBuilder> spawn_builder(
      std::optional<std::string> title = std::nullopt,
      std::optional<std::string> description = std::nullopt) {
    DocsBuilderOptions options;
    options.listen_address = "0.0.0.0:4111";
    // Reads configs_ at each call and not once at spawning, so a test can add a configuration
    // later and have the next build pick it up. The lambda holds this, so the fixture must outlive
    // its calls.
    options.configs = [this] { return configs_; };
    // A title of nullopt leaves the builder its default, while an empty string counts as a given
    // title and is kept.
    options.title = std::move(title);
    options.description = std::move(description);
    options.store = store_;
    // Handed over by address: the builder listens on the same slot the tests send on.
    options.signal = &signal_;
    return DocsBuilder::spawn(runtime_->io_context(), std::move(options));
  }

  // A status other than 200 is recorded but does not stop the test; a body that is not JSON makes
  // parse throw, which fails it.
  boost::json::value docs_json() {
    auto reply = send(port(), "GET", "/docs.json");
    EXPECT_EQ(reply.status, 200u);
    return boost::json::parse(reply.body);
  }

  std::shared_ptr<DocsStore> store_;
  loading::ChangeSignalSlot signal_;
};

TEST_F(DocsServerTest, EmptyUntilTheFirstBuildThenOnlyDocumentedConfigurations) {
  start_with({read_config(kDocumented), read_config(kUndocumented), read_config(kSwitchedOff)});
  // Asked before any builder exists, so this is the answer of a store nothing has been written to.
  auto before = send(port(), "GET", "/docs.json");
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(before.body, "{}");
  // An ASSERT, because the lines below index into the headers and would read past the end of a
  // shorter list.
  ASSERT_GE(before.headers.size(), 5u);
  EXPECT_EQ(before.headers[0].name, "x-powered-by");
  EXPECT_EQ(before.headers[1].name, "content-type");
  EXPECT_EQ(before.headers[1].value, "application/json");
  EXPECT_EQ(before.header("x-corvane-ver"), "3.11.0");
  EXPECT_EQ(before.header("x-corvane-gv"), "v3.11.0");

  auto builder = spawn_builder();
  // The count is read without waiting: the first build has to be finished by the time spawn
  // returns, and the request below relies on that too.
  EXPECT_EQ(builder->builds(), 1u);
  auto document = docs_json();
  EXPECT_EQ(json::to_text(document.at("info")),
            R"({"title":"API Documentation","description":"","version":"1.0.0"})");
  EXPECT_EQ(json::to_text(document.at("servers")), R"([{"url":"http://0.0.0.0:4111"}])");
  std::vector<std::string> paths;
  for (const auto& member : document.at("paths").as_object()) paths.emplace_back(member.key());
  // Comparing the whole list also fails if /secret_route or /off_route slips in.
  EXPECT_EQ(paths, std::vector<std::string>{"/orders"});
}

TEST_F(DocsServerTest, TitleAndDescriptionAsGivenEvenEmpty) {
  start_with({read_config(kDocumented)});
  auto builder = spawn_builder("", "Our services");
  EXPECT_EQ(json::to_text(docs_json().at("info")),
            R"({"title":"","description":"Our services","version":"1.0.0"})");
  // The page keeps its own title whatever the document's is.
  auto page = send(port(), "GET", "/documentation");
  EXPECT_NE(page.body.find("<title>API Documentation</title>"), std::string::npos);
}

TEST_F(DocsServerTest, EachSignalGivesOneRebuildShowingTheChange) {
  start_with({read_config(kDocumented)});
  auto builder = spawn_builder();
  // Changes what the configs callback will return, but sends no signal, so the builder has no
  // cause to build yet.
  configs_.push_back(read_config(R"(name: later
docs: true
interfaces:
  added:
    actions: []
)"));
  // Requests copy the stored document: nothing changes until a rebuild.
  EXPECT_FALSE(docs_json().at("paths").as_object().contains("/added"));
  signal_.send();
  // The build at spawning was the first, so one signal brings the count to 2. Reading the document
  // before that could still show the old paths.
  ASSERT_TRUE(wait_for([&] { return builder->builds() == 2; }));
  EXPECT_TRUE(docs_json().at("paths").as_object().contains("/added"));
  // Sent back to back without waiting: the count must go from 2 to 5, so signals that arrive close
  // together may not be merged into one rebuild.
  for (int i = 0; i < 3; ++i) signal_.send();
  ASSERT_TRUE(wait_for([&] { return builder->builds() == 5; }));
  // Leaves time for a surplus sixth build to show up, which the wait above would miss by returning
  // as soon as it sees 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(builder->builds(), 5u);
}

TEST_F(DocsServerTest, PageAndFilesForPathsNoInterfaceTakes) {
  // No builder runs in this test, so the store would answer {} if it were asked in place of the
  // interface.
  start_with({read_config(R"(name: owner
interfaces:
  docs.json:
    actions: []
)")});
  // An interface named docs.json is run, not the document served.
  auto owned = send(port(), "GET", "/docs.json");
  EXPECT_EQ(owned.status, 200u);
  EXPECT_EQ(owned.body, R"({"config":"owner","interface":"docs.json"})");

  auto page = send(port(), "GET", "/documentation");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, docs_page_html());
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("x-powered-by"), "<absent>");

  auto css = send(port(), "GET", "/swagger-ui.css");
  EXPECT_EQ(css.status, 200u);
  EXPECT_EQ(css.body, read_text(source_path(".deps/swagger-ui-dist/swagger-ui.css")));
  EXPECT_EQ(css.header("content-type"), "<absent>");
  EXPECT_EQ(css.header("x-powered-by"), "<absent>");

  // Names must match exactly: other case, a directory or second slash in front, an escaped
  // backslash or slash, and files that are not embedded all end in the ordinary 404.
  for (std::string target : {"/Swagger-UI.css", "/x/swagger-ui.css", "//swagger-ui.css",
                             "/%5Cswagger-ui.css", "/swagger-ui.css.map", "/README.md",
                             "/package.json", "/..%2Fswagger-ui.css"}) {
    auto reply = send(port(), "GET", target);
    EXPECT_EQ(reply.status, 404u) << target;
    // The uri repeats the target as sent, so %5C comes back as %5C and not as a backslash.
    EXPECT_EQ(reply.body, R"({"error":"route not found ","method":"GET","uri":")" + target + "\"}")
        << target;
  }
}

TEST(DocsAssets, TheSeventeenFilesInByteOrder) {
  const std::vector<std::string> names = {
      "favicon-16x16.png", "favicon-32x32.png", "index.css", "index.html",
      "oauth2-redirect.html", "oauth2-redirect.js", "swagger-initializer.js",
      "swagger-ui-bundle.js", "swagger-ui-bundle.js.LICENSE.txt",
      "swagger-ui-es-bundle-core.js", "swagger-ui-es-bundle-core.js.LICENSE.txt",
      "swagger-ui-es-bundle.js", "swagger-ui-es-bundle.js.LICENSE.txt",
      "swagger-ui-standalone-preset.js", "swagger-ui-standalone-preset.js.LICENSE.txt",
      "swagger-ui.css", "swagger-ui.js"};
  std::vector<std::string> table;
  for (const auto& asset : docs_asset_table()) {
    table.emplace_back(asset.name);
    // Stored unchanged, binary files included.
    EXPECT_EQ(asset.bytes, read_text(source_path(".deps/swagger-ui-dist/" + table.back())))
        << asset.name;
  }
  // Checks count and order at once. In byte order '-' comes before '.', so
  // swagger-ui-standalone-preset.js stands before swagger-ui.css, and a name comes before any
  // longer one it begins.
  EXPECT_EQ(table, names);
  for (const auto& name : names) EXPECT_TRUE(serve_docs_asset(name)) << name;
  // Backslashes read as slashes, and no file sits below the top level.
  for (std::string name : {"\\swagger-ui.css", "swagger-ui.css\\", "x\\..\\swagger-ui.css",
                           "../swagger-ui.css", "", "swagger-ui", "SWAGGER-UI.CSS"}) {
    EXPECT_FALSE(serve_docs_asset(name)) << name;
  }
}

TEST(DocsPage, AsksNothingOfAnyOtherHost) {
  std::string page(docs_page_html());
  EXPECT_FALSE(page.ends_with('\n'));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  // Every address the page loads is on the same server or inside the page.
  for (std::string attribute : {"src=\"", "href=\"", "url: \"", "logo.src = \""}) {
    // Walks through every occurrence; searching from at + 1 keeps the loop from finding the same
    // one again.
    for (auto at = page.find(attribute); at != std::string::npos;
         at = page.find(attribute, at + 1)) {
      std::string value = page.substr(at + attribute.size(), 5);
      EXPECT_TRUE(value.starts_with("/") || value == "docs." || value == "data:")
          << attribute << value;
    }
  }
  // Swagger UI by default sends the document's address to an online validator; null turns that
  // off.
  EXPECT_NE(page.find("validatorUrl: null"), std::string::npos);
}

TEST_F(DocsServerTest, SecretsOfCheckingActionsStayOut) {
  start_with({read_config(kSecrets)});
  auto builder = spawn_builder();
  auto text = send(port(), "GET", "/docs.json").body;
  auto page = send(port(), "GET", "/documentation").body;
  for (std::string secret : {"jwt-secret-9f2c", "jwt-public-key-77ab", "hmac-secret-1d4e",
                             "totp-secret-JBSWY3DPEHPK3PXP", "{{body}}"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(page.find(secret), std::string::npos) << secret;
  }
  // The checks themselves must still be described, with true in place of their settings; otherwise
  // a document that dropped these actions altogether would pass the search above.
  EXPECT_NE(text.find("is_valid_jwt: true"), std::string::npos);
  EXPECT_NE(text.find("is_valid_hmac: true"), std::string::npos);
  EXPECT_NE(text.find("is_valid_totp: true"), std::string::npos);
}

TEST(DocsValidation, FixtureDocumentsAreValidOpenApi) {
  std::string missing;
  auto validator = corvane::testing::docs::find_validator(missing);
  REQUIRE_DOCS_PEER(validator, missing);
  std::vector<std::shared_ptr<const config::IntegrationConfig>> configs = {
      read_fixture("docs_document.yaml"), read_fixture("docs_document_b.yaml"),
      read_fixture("docs_fields.yaml"), read_fixture("docs_odd.yaml"), read_config(kSecrets)};
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("corvane-docs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Built directly, without server or store, from all five configurations together, so that their
  // combination is validated too.
  auto document = build_openapi_document(configs, "http://127.0.0.1:4111", "Fixtures", "All");
  auto result = corvane::testing::docs::validate_openapi(*validator, json::to_text(document), dir);
  // Removed before the check, so nothing is left behind whether or not the document is valid; the
  // output is already held in result.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
}  // namespace corvane::http_server::testing
