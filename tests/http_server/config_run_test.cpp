// The configuration-run endpoint: payload reading, refusals, truncation and the run it asks for.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"
#include "core/base64.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "http_server/config_run.hpp"

namespace corvane::http_server {
namespace {

// Drives handle_config_run with a context whose three callbacks are fakes: one checks the token,
// one decides who owns a configuration, and one stands in for the run. The fake run stores each
// request in `runs_`, so a test can check both the reply and what would have been run, or that
// nothing was. The fakes read the fixture's members when called, which lets a test change `orgs_`
// between calls or replace a callback. The last test needs no fixture and checks how the request
// body is read before that.
constexpr std::string_view kOrg = "0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e";
// Well formed but not among the token's organisations, so a refusal is about access and not about
// the format.
constexpr std::string_view kOtherOrg = "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d";

// `flow` has three actions so that a cut before or after the middle one can be told apart. `z`
// exists, but in another interface, and `empty` has nothing to cut.
constexpr std::string_view kYaml = R"(name: cr
interfaces:
  flow:
    actions:
      - name: a
        delay: 1
      - name: b
        delay: 1
      - name: c
        delay: 1
  other:
    actions:
      - name: z
        delay: 1
  empty:
    actions: []
)";

class ConfigRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = core::Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    // Accepts a token of any value as long as the header is there, and grants whatever `orgs_`
    // holds at that moment.
    context_.verify_token = [this](const HeaderList& headers)
        -> boost::asio::awaitable<std::expected<std::vector<Uuid>, std::string>> {
      if (!find_header(headers, "corvane-jwt")) co_return std::unexpected(std::string("token missing"));
      co_return orgs_;
    };
    // True for a single pair, kOrg with `owned_`, so the same configuration under another
    // organisation is not owned.
    context_.owns_configuration = [this](Uuid organization, Uuid configuration)
        -> boost::asio::awaitable<std::expected<bool, HttpResponse>> {
      co_return organization == *parse_uuid(kOrg) && configuration == owned_;
    };
    context_.run = [this](RunRequest request)
        -> boost::asio::awaitable<std::expected<boost::json::value, HttpResponse>> {
      // Kept as a copy, since the request is a parameter of the coroutine and ends with it.
      runs_.push_back(request);
      co_return boost::json::object{{"start_time", 1}, {"data", "ran"}};
    };
  }

  HttpResponse call(boost::json::value body, HeaderList headers = {{"corvane-jwt", "t"}}) {
    // Blocks until the handler has finished, so the replies and `runs_` can be read without
    // further waiting.
    return core::block_on(*runtime_, handle_config_run(context_, headers, std::move(body)));
  }

  // Starts from a payload that is accepted and lays `extra_json` over it. A null there replaces
  // the value but keeps the key, as in {"yaml":null}; removing a key needs erase on the result.
  boost::json::object payload(std::string_view extra_json = "{}") {
    boost::json::object p{{"yaml", kYaml}, {"organization_uuid", kOrg}, {"interface", "flow"}};
    boost::json::value extra = boost::json::parse(extra_json);
    for (auto& [k, v] : extra.as_object()) p[k] = v;
    return p;
  }

  std::vector<std::string> action_names(const RunRequest& run) {
    std::vector<std::string> names;
    for (const auto& a : run.config->interfaces.at(run.interface_name)->actions) {
      names.push_back(a.name.value_or(""));
    }
    return names;
  }

  std::unique_ptr<core::Runtime> runtime_;
  ConfigRunContext context_;
  std::vector<Uuid> orgs_ = {*parse_uuid(kOrg)};
  // Its text form is in lower case, which is also the form expected of an identifier that is kept.
  Uuid owned_ = *parse_uuid("9f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a00");
  std::vector<RunRequest> runs_;
};

TEST_F(ConfigRunTest, RefusalsAndInvalidInput) {
  struct Case {
    std::string name;
    boost::json::value body;
    unsigned status;
    std::string msg;
  };
  auto without = [&](std::string_view key) {
    auto p = payload();
    p.erase(key);
    return p;
  };
  // "bmFtZTogeA" would decode to "name: x" with its two padding signs, so the missing padding is
  // what refuses it. "/w==" is valid base64 for the single byte FF, which is not UTF-8. An
  // organisation that is no UUID gets the same 403 as a foreign one, while a missing one is a 400.
  const Case cases[] = {
      {"missing organisation", without("organization_uuid"), 400,
       "invalid body: missing field `organization_uuid`"},
      {"other organisation", payload(R"({"organization_uuid":")" + std::string(kOtherOrg) + "\"}"),
       403, ""},
      {"organisation that is no UUID", payload(R"({"organization_uuid":"org-1"})"), 403, ""},
      {"no text", payload(R"({"yaml":null})"), 400, "either 'b64' or 'yaml' must be provided"},
      {"b64 without padding", payload(R"({"yaml":null,"b64":"bmFtZTogeA"})"), 400,
       "'b64' is not valid base64 UTF-8"},
      {"b64 of non-utf-8", payload(R"({"yaml":null,"b64":"/w=="})"), 400,
       "'b64' is not valid base64 UTF-8"},
      {"unknown interface", payload(R"({"interface":"nope"})"), 400,
       "interface 'nope' is not in this configuration"},
      {"first action exclusive", payload(R"({"target":"a","mode":"exclusive"})"), 400,
       "'a' is the first action, so there is nothing before it to run"},
      {"action of another interface", payload(R"({"target":"z"})"), 400,
       "'z' is not an action of interface 'flow'"},
      {"interface without actions", payload(R"({"interface":"empty","target":"z"})"), 400,
       "interface 'empty' has no actions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.body);
    EXPECT_EQ(reply.status, c.status);
    // The two kinds of refusal differ in shape: the 403 has `success` as the string "false",
    // placed last, while the 400 has it as a boolean, placed first.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, R"({"msg":"forbidden","success":"false"})");
    } else {
      EXPECT_EQ(reply.body, R"({"success":false,"msg":)" + json::quoted(c.msg) + "}");
    }
  }
  EXPECT_TRUE(runs_.empty());
  // No token at all, then a valid token that grants no organisation: both end as forbidden.
  EXPECT_EQ(call(payload(), {}).status, 403u);
  orgs_.clear();
  EXPECT_EQ(call(payload()).status, 403u);
}

TEST_F(ConfigRunTest, TruncatesAndRuns) {
  struct Case {
    std::string extra;
    std::vector<std::string> actions;
  };
  // The target itself is kept unless the mode is exactly "exclusive": target `b` gives a and b, or
  // just a. The capitalised "Exclusive" is not recognised and acts like the default, and without a
  // target the mode cuts nothing.
  const Case cases[] = {
      {R"({"target":"b"})", {"a", "b"}},
      {R"({"target":"b","mode":"exclusive"})", {"a"}},
      {R"({"target":"b","mode":"Exclusive"})", {"a", "b"}},
      {R"({"mode":"exclusive"})", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The cases share one fixture, so the runs of the previous case must go before the count is
    // checked.
    runs_.clear();
    auto reply = call(payload(c.extra));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, R"({"success":true,"result":{"start_time":1,"data":"ran"}})");
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(action_names(runs_[0]), c.actions);
    EXPECT_EQ(runs_[0].organization, kOrg);
    // The payload names no environment, so this is the default.
    EXPECT_EQ(runs_[0].environment, "production");
  }
}

TEST_F(ConfigRunTest, PayloadFormsAndRunInput) {
  // Array form, b64 when yaml is null, unknown fields ignored.
  boost::json::array form{nullptr, nullptr, kOrg, "staging", "flow", nullptr, nullptr,
                          boost::json::object{{"body", nullptr}, {"method", 5}, {"x", 1}}};
  // In the array form position decides: base64 text first, YAML second, then the organisation,
  // environment and interface, with the input last.
  form[0] = base64::encode(kYaml);
  auto reply = call(form);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].environment, "staging");
  // A body given as null is present and holds JSON null, which differs from no body. The method 5
  // is not a string and is dropped without refusing the request.
  ASSERT_TRUE(runs_[0].input.body);
  EXPECT_TRUE(runs_[0].input.body->is_null());
  EXPECT_FALSE(runs_[0].input.method);
  EXPECT_FALSE(runs_[0].input.params);

  // Ends after the organisation, so there is no interface to run.
  boost::json::array short_form{nullptr, kYaml, kOrg};
  EXPECT_EQ(call(short_form).status, 400u);

  // An input that is text and not an object is ignored as well: the run goes ahead without a body.
  auto with_name = payload(R"({"name":"ignored","input":"text"})");
  ASSERT_EQ(call(with_name).status, 200u);
  EXPECT_FALSE(runs_.back().input.body);
}

// The run acts for the token's organisation alone: the payload may name it in any UUID form, and
// the configuration's hidden members say nothing: `cx_org_uuid` is replaced, `cx_uuid` kept only
// for a configuration of that organisation.
TEST_F(ConfigRunTest, TheRunIsBoundToTheCallersOrganisation) {
  std::string upper(kOrg);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string owned = to_string(owned_);
  struct Case {
    std::string name;
    std::string organization;  // as the payload names it
    std::string hidden;        // YAML lines of hidden members
    std::optional<std::string> cx_uuid;
  };
  // The organisation is compared as a UUID, not as text, so capitals and braces are accepted, yet
  // the run gets the plain lower-case form. A kept `cx_uuid` is normalised likewise: 9F1E... in
  // the text comes out as 9f1e....
  const Case cases[] = {
      {"no hidden members", std::string(kOrg), "", std::nullopt},
      {"another organisation named", std::string(kOrg),
       "cx_org_uuid: " + std::string(kOtherOrg) + "\n", std::nullopt},
      {"a configuration of another organisation", upper,
       "cx_uuid: 1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f\ncx_org_uuid: " + std::string(kOtherOrg) + "\n",
       std::nullopt},
      {"not a UUID", std::string(kOrg), "cx_uuid: shop\n", std::nullopt},
      {"a configuration of the caller, in capitals", "{" + std::string(kOrg) + "}",
       "cx_uuid: 9F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A00\n", owned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    auto body = payload();
    body["organization_uuid"] = c.organization;
    // Put in front of the text, the hidden lines become top-level members beside `name`.
    body["yaml"] = c.hidden + std::string(kYaml);
    auto reply = call(body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0].organization, kOrg);
    // Set even when the text has no such member, so a run does not depend on the text to know its
    // organisation.
    EXPECT_EQ(runs_[0].config->cx_org_uuid, std::optional<std::string>(kOrg));
    EXPECT_EQ(runs_[0].config->cx_uuid, c.cx_uuid);
  }
  // Without the ownership check nothing the text names is kept.
  context_.owns_configuration = nullptr;
  runs_.clear();
  auto body = payload();
  body["yaml"] = "cx_uuid: " + owned + "\n" + std::string(kYaml);
  ASSERT_EQ(call(body).status, 200u);
  ASSERT_EQ(runs_.size(), 1u);
  // The same identifier was kept above when ownership was confirmed; without a check the run still
  // succeeds, but the identifier is dropped.
  EXPECT_FALSE(runs_[0].config->cx_uuid);
}

// An ownership the control plane could not confirm refuses the run with the control plane's
// answer, and so does a run that could not read a trusted value: nothing is answered as a result.
TEST_F(ConfigRunTest, TheControlPlanesRefusalAnswersInsteadOfAResult) {
  const HttpResponse unavailable{503, {}, R"({"success":false,"msg":"store unavailable"})"};
  auto body = payload();
  // The text has to name a configuration here, or there would be no ownership to ask about.
  body["yaml"] = "cx_uuid: " + to_string(owned_) + "\n" + std::string(kYaml);
  context_.owns_configuration = [&](Uuid, Uuid)
      -> boost::asio::awaitable<std::expected<bool, HttpResponse>> {
    co_return std::unexpected(unavailable);
  };
  auto refused = call(body);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, unavailable.body);
  EXPECT_TRUE(runs_.empty()) << "the run would read hosted variables without its configuration";

  context_.run = [&](RunRequest) -> boost::asio::awaitable<std::expected<boost::json::value, HttpResponse>> {
    co_return std::unexpected(unavailable);
  };
  // The ownership callback still fails at this point, so this payload names no configuration and
  // the 503 comes from the run.
  auto failed = call(payload());
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.body, unavailable.body);
}

TEST(ConfigRunBody, ServerRejections) {
  HttpRequest request;
  // With neither body nor content type the call succeeds and holds an empty optional: no body is
  // not an error at this stage.
  EXPECT_EQ(read_config_run_body(request).value(), std::nullopt);
  request.headers = {{"content-type", "text/plain"}};
  EXPECT_EQ(read_config_run_body(request).error().status, 415u);
  // A type with the +json suffix and a parameter counts as JSON: the broken text below is refused
  // as 400, not 415.
  request.headers = {{"content-type", "application/vnd.x+json; charset=utf-8"}};
  request.body = "{";
  EXPECT_EQ(read_config_run_body(request).error().status, 400u);
  request.body = R"({"a":1})";
  EXPECT_EQ(read_config_run_body(request).value()->at("a"), 1);
  // One byte more than 2 MiB (2 * 1024 * 1024 + 1). Blanks alone are not valid JSON either, so the
  // 413 shows that the size is judged before the text is parsed.
  request.body = std::string(2'097'153, ' ');
  EXPECT_EQ(read_config_run_body(request).error().status, 413u);
}

}  // namespace
}  // namespace corvane::http_server
