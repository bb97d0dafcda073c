// Which fields value resolution visits: every text below carries its own marker, so the walk's
// result names exactly the fields it would hand to the template engine, in visiting order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/resolution/marked_slots.hpp"
#include "config/types/action.hpp"
#include "config/types/test.hpp"

namespace corvane::config {
namespace {

template <class T>
std::vector<std::string> walked(T& record) {
  std::vector<MarkedSlot> slots;
  collect_marked(record, slots);
  std::vector<std::string> texts;
  for (const auto& slot : slots) {
    if (auto* text = std::get_if<std::string*>(&slot)) {
      texts.push_back(**text);
    } else if (auto* required = std::get_if<RequiredText>(&slot)) {
      // A required setting is named with its text.
      texts.push_back(std::string(required->setting.name) + "=" + *required->text);
    } else if (std::holds_alternative<AfterResolution>(slot) ||
               std::holds_alternative<NoteHidden>(slot)) {
      continue;
    } else if (const auto* each = std::get_if<EachMarker>(&slot)) {
      // Each marker of the text is resolved on its own; the text stays as written.
      texts.push_back("each=" + *each->text);
    } else {
      const auto* value = std::get<boost::json::value*>(slot);
      texts.push_back(value->is_string() ? std::string(value->get_string())
                                         : boost::json::serialize(*value));
    }
  }
  return texts;
}

using Texts = std::vector<std::string>;

TEST(ResolutionColumns, ActionLeavesExcludedAndNeverFieldsAlone) {
  Action action;
  action.timeout = boost::json::value("a|timeout|");
  action.input = "a|input|";
  action.input_fallbacks = std::vector<std::string>{"a|fallback|"};
  action.lookup = "a|lookup|";
  action.lookup_inherit_jq = TextMap{{"a|jq_name|", "a|jq|"}};
  action.lookup_inherit = TextMap{{"k", "a|inherit|"}};
  Action nested;
  nested.name = "a|nested|";
  action.actions = ActionList{nested};
  action.database = "a|database|";
  CodeConfig code;
  code.source = "a|source|";
  code.input = "a|code_input|";
  code.dependencies = PackageVersions{{"pkg", "a|version|"}};
  action.code = CodeAction(Box<CodeConfig>(code));
  action.action = "a|action|";
  Transform post;
  post.extract_value = "a|post|";
  action.post_transforms = std::vector<Transform>{post};
  action.name = "a|name|";
  action.url = "a|url|";
  action.output = "a|output|";
  // The long form's `input`, like the action's, is a reference the code action resolves itself.
  EXPECT_EQ(walked(action), (Texts{"a|timeout|", "a|jq|", "a|database|", "a|action|", "a|name|",
                                   "a|url|", "a|output|"}));

  // The bare script form is never resolved.
  action.code = CodeAction(std::string("a|script|"));
  EXPECT_EQ(walked(action), (Texts{"a|timeout|", "a|jq|", "a|database|", "a|action|",
                                   "a|name|", "a|url|", "a|output|"}));
}

TEST(ResolutionColumns, ActionSubBlocks) {
  Action action;
  HttpRequest http;
  http.url = "a|url|";
  Idempotency idempotency;
  idempotency.key = "a|idem_key|";
  idempotency.header = "a|idem_header|";
  http.idempotency = idempotency;
  http.user = "a|user|";
  http.headers = NameMap<std::string>{{"a|header_name|", "plain"}};
  http.body = boost::json::parse(R"({"a|member|": 1})");
  action.http = http;

  CommandRun command;
  command.name = "a|cmd_name|";
  command.run = "a|run|";
  command.expect_exit = ExitExpectation(std::string("a|exit|"));
  action.command = command;

  AgentAction agent;
  agent.url = "a|agent_url|";
  agent.input = boost::json::value("a|agent_input|");
  agent.schema = boost::json::parse(R"({"description": "a|schema|"})");
  action.agent = agent;

  Sftp sftp;
  sftp.host = "a|host|";
  sftp.port = 22;
  sftp.user = "a|sftp_user|";
  sftp.timeout = "a|sftp_timeout|";
  sftp.operation = "a|operation|";
  sftp.path = "a|path|";
  action.sftp = sftp;

  // A command's `run` (and `shell`) is resolved by the command branch word by word, never here.
  EXPECT_EQ(walked(action),
            (Texts{"a|cmd_name|", "http.url=a|url|", "a|idem_key|", "a|user|", "sftp.host=a|host|",
                   "sftp.user=a|sftp_user|", "a|sftp_timeout|", "a|operation|",
                   "sftp.path=a|path|", "agent.url=a|agent_url|", "a|agent_input|"}));
}

TEST(ResolutionColumns, TransformStep) {
  Transform step;
  step.rename_attributes = NameMap<std::string>{{"a|rename_name|", "plain"}};
  step.remove_attributes = std::vector<std::string>{"plain", "a|remove|"};
  step.add_attribute = NameMap<boost::json::value>{{"k", boost::json::value("a|add|")}};
  step.extract_value = "a|extract|";
  TransformTotp totp;
  totp.secret = "a|secret|";
  totp.key = "a|totp_key|";
  step.totp = totp;
  step.b64_decode = "a|b64|";
  EXPECT_EQ(walked(step), (Texts{"a|remove|", "a|add|", "a|extract|", "a|secret|", "a|totp_key|",
                                 "a|b64|"}));
}

TEST(ResolutionColumns, AssertionTest) {
  config::Test test;
  test.name = "a|name|";
  test.value = "a|value|";
  test.http_code_on_error = 500;
  test.hide_errors = true;
  test.http_response = boost::json::parse(R"({"a|member|": "plain"})");
  test.is_equal_to = boost::json::value("a|equal|");
  test.regex = "a|regex|";
  test.is_in = std::vector<boost::json::value>{boost::json::value(1), boost::json::value("a|in|")};
  test.size_limit = "a|size|";
  EXPECT_EQ(walked(test), (Texts{"a|name|", "a|value|", "a|equal|", "a|regex|", "a|in|",
                                 "a|size|"}));
}

// What a test's settings read is noted for its failure texts, but for the settings that word its
// own messages; its expression's markers are each resolved on their own, the text left as
// written; and a test without a marker has no place to resolve.
TEST(ResolutionColumns, AssertionTestNotesWhatItsChecksQuote) {
  config::Test test;
  test.name = "a|name|";
  test.pointer = "/a|pointer|";
  test.error_message = "a|message|";
  test.is_equal_to = boost::json::value("a|equal|");
  test.success_message = "a|success|";
  test.expression = "a|left| > 1";
  test.http_response = boost::json::parse(R"({"m": "a|response|"})");
  std::vector<MarkedSlot> slots;
  collect_marked(test, slots);
  std::vector<std::string> noted, shown;
  const std::vector<HiddenValue>* into = nullptr;
  for (const auto& slot : slots) {
    std::string text;
    if (const auto* note = std::get_if<NoteHidden>(&slot)) {
      into = note->into;
      continue;
    }
    if (auto* plain = std::get_if<std::string*>(&slot)) text = **plain;
    if (auto* json = std::get_if<boost::json::value*>(&slot)) text = boost::json::serialize(**json);
    if (const auto* each = std::get_if<EachMarker>(&slot)) {
      EXPECT_EQ(each->text, &*test.expression);
      EXPECT_EQ(each->values, &test.expression_values);
      text = "each=" + *each->text;
    }
    (into ? noted : shown).push_back(text);
    if (into) EXPECT_EQ(into, &test.hidden);
  }
  EXPECT_EQ(into, nullptr) << "the walk ends noting nothing";
  EXPECT_EQ(noted, (Texts{"/a|pointer|", R"("a|equal|")", "each=a|left| > 1"}));
  EXPECT_EQ(shown, (Texts{"a|name|", "a|success|", "a|message|", R"({"m":"a|response|"})"}));

  config::Test plain;
  plain.value = "id";
  plain.is_equal_to = boost::json::value(3);
  plain.expression = "1 > 0";
  slots.clear();
  collect_marked(plain, slots);
  EXPECT_TRUE(slots.empty());
}

// The keys the checks verify with are required settings, named as a configuration writes them;
// the other settings of the checks are not.
TEST(ResolutionColumns, VerifyingKeys) {
  config::Test test;
  test.is_valid_jwt = JwtConfig(std::string("a|jwt|"));
  IsValidHmacConfig hmac;
  hmac.secret = "a|hmac|";
  hmac.body = "a|body|";
  test.is_valid_hmac = hmac;
  IsValidTotpConfig totp;
  totp.secret = "a|totp|";
  test.is_valid_totp = totp;
  VerifySignature signature;
  signature.public_key = "a|ed|";
  signature.signature = "a|sig|";
  test.verify_signature = signature;
  EXPECT_EQ(walked(test),
            (Texts{"is_valid_jwt=a|jwt|", "is_valid_hmac.secret=a|hmac|", "a|body|",
                   "is_valid_totp.secret=a|totp|", "verify_signature.public_key=a|ed|", "a|sig|"}));
  JwtVerifyConfig settings;
  settings.secret = "a|secret|";
  settings.public_key = "a|pem|";
  settings.iss = "a|iss|";
  test = config::Test{};
  test.is_valid_jwt = JwtConfig(settings);
  EXPECT_EQ(walked(test), (Texts{"is_valid_jwt.secret=a|secret|", "is_valid_jwt.public_key=a|pem|",
                                 "a|iss|"}));
}

}  // namespace
}  // namespace corvane::config
