// The agent action against a loopback chat-completions fake and a loopback MCP peer: the request
// it sends, the tool loop over interface and MCP tools, the budget, the model's failure shapes,
// streamed answers, reply caps, memory in the state store and schema-constrained answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <boost/json.hpp>

#include "agent/agent.hpp"
#include "agent/memory.hpp"
#include "agent/tools.hpp"
#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "runners/default_services.hpp"
#include "runners/interface_run.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace corvane::agent {
namespace {

namespace bj = boost::json;
using corvane::testing::Connection;
using corvane::testing::FakeServer;
using corvane::testing::SeenRequest;

// Runs whole agent actions in the test process, with the model and the MCP server replaced by
// loopback fakes that record what they are sent. A test builds an agent block as JSON text,
// run_agent_action wraps it in a configuration and runs it to completion, and the checks then read
// two sides: the action's result and the requests the fakes saw. FakeModel plays its replies in
// order, so a reply's position decides which round of the tool loop gets it. The memory tests make
// several runs that share a conversation key, while the table test calls the agent's helper
// functions directly.
core::Runtime& runtime() { return corvane::testing::test_runtime(); }

std::shared_ptr<const config::IntegrationConfig> config_from(const std::string& json) {
  // bj::parse throws on malformed text, so a block that was spliced together wrongly ends the test
  // here, before the configuration reader sees it.
  auto config = config::deserialize_integration_config_from_value(bj::parse(json));
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

// A text value as it is, any other value as its JSON text.
std::string str(const bj::value& v) {
  // Lets a check compare a string without the quotes and escapes that its JSON text would have.
  return v.is_string() ? std::string(v.get_string()) : json::to_text(v);
}

// Called anew for each run, also between the runs of one conversation in the memory tests, so the
// history they expect has to outlast a single run.
std::shared_ptr<runners::RunServices> services(RunMode mode = RunMode::Cli) {
  auto s = runners::default_run_services(mode);
  install_agent(*s);
  return s;
}

// Runs the interface "ask" of a configuration whose one action is the given agent block, plus
// the interface tools `add` (answers a + b; `add_members` go beside its others, such as
// `"network":{...},`) and `echo` (answers its body), for `client` (none: unknown).
bj::value run_agent_action(const std::string& agent_json,
                           std::shared_ptr<runners::RunServices> with = services(),
                           bj::value body = nullptr, const std::string& add_members = "",
                           std::optional<templates::ClientIp> client = std::nullopt) {
  // `add_members` is spliced in directly before "description", so it must be empty or end with a
  // comma. The agent block goes in as the value of "agent" and must be a complete JSON object.
  const std::string config =
      R"({"name":"assistant","interfaces":{
        "ask":{"actions":[{"name":"Agent","hide_metrics":true,"agent":)" +
      agent_json + R"(}]},
        "add":{)" + add_members + R"("description":"Adds two numbers",
               "actions":[{"name":"Sum","hide_metrics":true,
               "json_output":{"a":"a|body::a|","b":"a|body::b|"}}]},
        "echo":{"actions":[{"name":"Echo","hide_metrics":true,"input":"a|body|"}]}}})";
  runners::RunRequest request;
  // A managed run acts for an organization, as every managed entry names one.
  if (with && with->managed()) request.organization_uuid = "5b2c6a70-3d1e-4f8a-9c0b-7e6d5f4a3b21";
  request.interface_name = "ask";
  request.config = config_from(config);
  request.input.body = std::move(body);
  request.input.ip = std::move(client);
  // Blocks the test thread until the whole run is over, so the fakes have recorded the run's
  // requests by the time the caller looks at them.
  auto result = core::block_on(runtime(), runners::run_interface(std::move(request), with));
  // Gives the action's own entry, not the interface's whole answer: a run that worked has its
  // outcome under `data`, one that failed has a text under `error`.
  return result.data.at("data").at("Agent");
}

// A chat-completions endpoint playing scripted replies, one per request; the last one repeats.
class FakeModel {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  // Needs at least one reply, since the handler falls back on the last element.
  explicit FakeModel(std::vector<Reply> replies)
      : replies_(replies.begin(), replies.end()),
        server_([this](const SeenRequest&, Connection& c) {
          Reply reply;
          {
            // The lock covers choosing and copying the reply; sending happens after it is
            // released, so a slow connection does not hold up another request's choice.
            std::lock_guard lock(mutex_);
            // With replies A and B, the first request gets A and removes it, and the second and
            // later ones get B, which stays in the queue. A single reply therefore serves any
            // number of rounds.
            reply = replies_.size() > 1 ? replies_.front() : replies_.back();
            if (replies_.size() > 1) replies_.pop_front();
          }
          c.reply(reply.status, reply.body, {{"Content-Type", reply.content_type}});
        }) {}

  std::string url() const { return server_.url("/v1/chat/completions"); }
  std::vector<SeenRequest> requests() { return server_.requests(); }
  std::vector<bj::value> bodies() {
    std::vector<bj::value> out;
    // Parses the recorded requests afresh on each call, in the order the server lists them, and
    // throws if one of them is not JSON.
    for (const auto& r : server_.requests()) out.push_back(bj::parse(r.body));
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<Reply> replies_;
  // Declared last because its handler uses the mutex and the queue: they exist before the server
  // starts and are destroyed after it.
  FakeServer server_;
};

// `calls_json` is the text of a whole array, brackets included, usually joined from call()
// results.
std::string tool_call_reply(const std::string& calls_json) {
  return R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":)" + calls_json +
         "}}]}";
}
// `content_json` is JSON text, so a string answer brings its own quotes, as in R"("done")".
std::string final_reply(const std::string& content_json) {
  return R"({"choices":[{"message":{"role":"assistant","content":)" + content_json + "}}]}";
}
// `args_json` is inserted as it stands. The chat-completions format carries arguments as a string
// that itself holds JSON, hence values like "{\"a\":2}" with the inner quotes escaped; passing a
// bare object instead produces a malformed call on purpose.
std::string call(const std::string& id, const std::string& name, const std::string& args_json) {
  return R"({"id":")" + id + R"(","type":"function","function":{"name":")" + name +
         R"(","arguments":)" + args_json + "}}";
}

// `extra` adds members after "input", so it has to start with a comma when it is not empty.
std::string agent_block(const FakeModel& model, const std::string& extra = "") {
  return R"({"url":")" + model.url() + R"(","model":"m1","headers":{"authorization":"Bearer k"},)"
         R"("input":"What is 2+3?")" + extra + "}";
}

TEST(AgentLoop, InterfaceToolsInOrderThenTheAnswer) {
  FakeModel model({{200, tool_call_reply("[" + call("c1", "add", R"("{\"a\":2,\"b\":3}")") + "," +
                                         call("c2", "echo", R"("{\"x\":1}")") + "]")},
                   {200, final_reply(R"("The sum is 5")")}});
  auto result = run_agent_action(agent_block(model, R"(,"tools":["add","echo"],"temperature":0.2)"));
  EXPECT_EQ(json::to_text(result.at("data").at("content")), R"("The sum is 5")");
  // Counts model requests: one that was answered with tool calls and one that gave the final text.
  EXPECT_EQ(result.at("data").at("iterations"), 2);
  EXPECT_EQ(result.at("data").at("finished"), true);
  const auto& calls = result.at("data").at("tool_calls").as_array();
  ASSERT_EQ(calls.size(), 2u);
  // `add` hands back its two operands and leaves them unsummed; the 5 comes from the scripted
  // reply. The operands arrive as the numbers 2 and 3, not as texts, because a marker that is the
  // whole value keeps the type of what it refers to.
  EXPECT_EQ(json::to_text(calls[0]),
            R"({"iteration":1,"tool":"add","via":"interface","target":"add",)"
            R"("arguments":{"a":2,"b":3},"ran":true,"result":{"data":{"Sum":{"data":{"a":2,"b":3}}}}})");
  EXPECT_EQ(str(calls[1].at("tool")), "echo");

  const auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Members in order; tools and tool_choice because tools exist; the temperature as set.
  std::vector<std::string> keys;
  for (const auto& m : bodies[0].as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "tools", "tool_choice",
                                            "temperature"}));
  // The parameters are copied from the request under test into the expected text, so this pins the
  // members around the schema and their order, but not what the schema says.
  EXPECT_EQ(json::to_text(bodies[0].at("tools").at(0)),
            R"({"type":"function","function":{"name":"add","description":"Adds two numbers",)"
            R"("parameters":)" +
                json::to_text(bodies[0].at("tools").at(0).at("function").at("parameters")) + "}}");
  // `echo` has no description in the configuration, so the text offered to the model is made from
  // its name.
  EXPECT_EQ(bodies[0].at("tools").at(1).at("function").at("description"), "Run the echo interface");
  EXPECT_EQ(model.requests()[0].get("authorization"), "Bearer k");
  // The second request carries the assistant's tool calls and one tool message per call.
  const auto& messages = bodies[1].at("messages").as_array();
  // The user's question, the assistant message with both calls, and a tool message for each call
  // make four. The tool content is the result's JSON text held in a string, which is why its
  // quotes are escaped.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(str(messages[1].at("role")), "assistant");
  EXPECT_EQ(json::to_text(messages[2]),
            R"({"role":"tool","tool_call_id":"c1","content":"{\"data\":{\"Sum\":{\"data\":{\"a\":2,\"b\":3}}}}"})");
}

// A tool run is a request of the agent run's client: the tool interface's network policy judges
// that client, an allowed one's call runs and another's is refused.
TEST(AgentLoop, AToolRunIsJudgedAsARequestOfTheRunsClient) {
  const std::string allowing = R"("network":{"ip":{"allow":["9.9.9.9"]}},)";
  const auto client = [](std::string address) {
    return templates::ClientIp{address, address, {}, std::nullopt, std::nullopt, std::nullopt};
  };
  // The refusal is an ordinary tool result that the model gets to read; it does not fail the agent
  // run.
  const std::pair<const char*, const char*> cases[] = {
      {"9.9.9.9", R"({"data":{"Sum":{"data":{"a":2,"b":3}}}})"},
      {"1.2.3.4", R"({"error":"forbidden"})"},
  };
  for (const auto& [address, result] : cases) {
    FakeModel model(
        {{200, tool_call_reply("[" + call("c1", "add", R"("{\"a\":2,\"b\":3}")") + "]")},
         {200, final_reply(R"("done")")}});
    auto agent = run_agent_action(agent_block(model, R"(,"tools":["add"])"), services(), nullptr,
                                  allowing, client(address));
    const auto& calls = agent.at("data").at("tool_calls").as_array();
    // A refused call is recorded as well, so both clients give one entry. The assertion stops the
    // test before the indexing below could go past the end.
    ASSERT_EQ(calls.size(), 1u) << address << ": " << json::to_text(agent);
    EXPECT_EQ(json::to_text(calls[0].at("result")), result) << address;
  }
}

TEST(AgentLoop, BudgetAndIterationLimits) {
  // The only reply asks for a tool again, and as the last reply it repeats, so the model never
  // gives a final answer and the limit alone ends the loop.
  const std::string always = tool_call_reply("[" + call("c", "echo", R"("{}")") + "]");
  struct Case {
    const char* extra;
    std::size_t calls;
  };
  // Without a setting the limit is 4. A configured 0 is raised to 1 and a configured 100 is
  // lowered to 12, so both ends of the range are clamped and neither value is an error.
  for (const Case c : {Case{"", 4}, Case{R"(,"max_iterations":0)", 1},
                       Case{R"(,"max_iterations":100)", 12}}) {
    FakeModel model({{200, always}});
    auto result = run_agent_action(agent_block(model, std::string(R"(,"tools":["echo"])") + c.extra));
    EXPECT_EQ(model.requests().size(), c.calls) << c.extra;
    const auto& data = result.at("data");
    EXPECT_EQ(data.at("finished"), false);
    EXPECT_TRUE(data.at("content").is_null());
    // One tool call per round, the last round included: its tool is still run and recorded
    // although no further model request follows.
    EXPECT_EQ(data.at("tool_calls").as_array().size(), c.calls);
    // Running out of rounds is not a failed action: the message sits inside `data`, next to the
    // records of the calls made so far.
    EXPECT_EQ(str(data.at("error")), "agent stopped after " + std::to_string(c.calls) +
                                    " iterations without a final answer");
  }
}

TEST(AgentLoop, ToolCallsTheTableRefuses) {
  // Three ways to go wrong: a name that was not offered, an arguments text that does not hold an
  // object, and arguments sent as a bare object instead of a text.
  FakeModel model({{200, tool_call_reply("[" + call("u", "nosuch", R"("{}")") + "," +
                                         call("n", "echo", R"("null")") + "," +
                                         call("o", "echo", R"({"x":1})") + "]")},
                   {200, final_reply(R"("done")")}});
  auto result = run_agent_action(agent_block(model, R"(,"tools":["echo"])"));
  const auto& calls = result.at("data").at("tool_calls").as_array();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(json::to_text(calls[0]),
            R"({"iteration":1,"tool":"nosuch","via":"unknown","target":null,"arguments":{},)"
            R"("ran":false,"result":{"error":"no such tool 'nosuch'"}})");
  // The text null does parse as JSON, but it is not an object, and it gets the same refusal as
  // broken text. The tool is not run.
  EXPECT_EQ(json::to_text(calls[1].at("result")), R"({"error":"arguments were not valid JSON"})");
  EXPECT_EQ(calls[1].at("ran"), false);
  // Arguments that are not a text run with {}.
  EXPECT_EQ(json::to_text(calls[2].at("arguments")), "{}");
  EXPECT_EQ(calls[2].at("ran"), true);
  // Index 0 is the question and 1 the assistant's calls, so 2 is the reply to the unknown tool.
  // The model is told of the refusal even though nothing ran, and the loop goes on to the next
  // round.
  const auto messages = model.bodies()[1].at("messages").as_array();
  EXPECT_EQ(str(messages[2].at("content")), R"({"error":"no such tool 'nosuch'"})");
}

TEST(AgentLoop, ModelFailureShapes) {
  struct Case {
    FakeModel::Reply reply;
    std::string error;
  };
  // With its two quotes this body is 402 characters long. The message keeps the first 300, which
  // are the opening quote and 299 x's, and then adds the ellipsis.
  const std::string long_text(400, 'x');
  // In the first case the body has both an empty choices list and an error member, and the error
  // is the one reported. The next two have neither, so the message quotes the body itself.
  const Case cases[] = {
      {{200, R"({"choices":[],"error":{"message":"quota","code":429}})"},
       R"(model returned an error: {"message":"quota","code":429})"},
      {{200, "[1,2]"}, "model response had no choices: [1,2]"},
      {{200, "\"" + long_text + "\""},
       "model response had no choices: \"" + std::string(299, 'x') + "\u2026"},
      // A 401 with a JSON body is read like any reply.
      {{401, R"({"error":{"message":"bad key"}})"},
       R"(model returned an error: {"message":"bad key"})"},
  };
  for (const auto& c : cases) {
    FakeModel model({c.reply});
    auto result = run_agent_action(agent_block(model));
    // These failures end the action, so the text is the entry's own `error`; compare the iteration
    // limit, whose text is under `data`.
    EXPECT_EQ(str(result.at("error")), c.error) << c.reply.body.substr(0, 40);
  }
  // A system prompt alone gives the model nothing to answer, so the run fails even though a valid
  // reply is waiting.
  FakeModel model({{200, final_reply(R"("x")")}});
  EXPECT_EQ(str(run_agent_action(R"({"url":")" + model.url() + R"(","model":"m","system":"s"})")
                .at("error")),
            "agent has no user message to answer");
}

TEST(AgentLoop, NoToolsNoToolMembersAndAStreamedAnswer) {
  const std::string stream =
      "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
      "\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
      "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
      "\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  // The content type marks the body as an event stream. The agent joins the two deltas, "Hel" and
  // "lo", into one answer, and the closing [DONE] adds nothing to it.
  FakeModel streamed({{200, stream, "text/event-stream"}});
  auto result = run_agent_action(agent_block(streamed));
  EXPECT_EQ(str(result.at("data").at("content")), "Hello") << json::to_text(result);
  const auto body = streamed.bodies().at(0).as_object();
  // Settings that were not configured are left out of the request altogether, not sent as null or
  // as an empty list.
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("response_format"));
}

TEST(AgentLoop, RepliesBeyondTheCapFail) {
  ::setenv("CORVANE__AGENT_MAX_REPLY_BYTES", "2000", 1);
  // The text alone is 5000 bytes against a limit of 2000. The variable belongs to the whole
  // process, so it has to stay set during the run and be cleared afterwards for the tests that
  // follow.
  FakeModel model({{200, final_reply("\"" + std::string(5000, 'y') + "\"")}});
  auto result = run_agent_action(agent_block(model));
  ::unsetenv("CORVANE__AGENT_MAX_REPLY_BYTES");
  EXPECT_EQ(str(result.at("error")),
            "agent: model call failed: answer body larger than 2000 bytes");
}

TEST(AgentLoop, SchemaConstrainedAnswers) {
  const std::string schema = R"(,"schema":{"type":"object","properties":{"n":{"type":"integer"}}})";
  // The model sends its answer as a string holding JSON. With a schema configured that string is
  // parsed, so the content comes back as the object {"n":5}; without one it would stay a text.
  FakeModel parsed({{200, final_reply(R"("{\"n\":5}")")}});
  auto ok = run_agent_action(agent_block(parsed, schema));
  EXPECT_EQ(json::to_text(ok.at("data").at("content")), R"({"n":5})");
  EXPECT_EQ(json::to_text(parsed.bodies().at(0).at("response_format")),
            R"({"type":"json_schema","json_schema":{"name":"answer","strict":true,)"
            R"("schema":{"type":"object","properties":{"n":{"type":"integer"}}}}})");
  // Prose before the JSON is not skipped: the whole reply has to parse. The check covers the start
  // of the message because the rest is the parser's own wording.
  FakeModel words({{200, final_reply(R"("Sure: {\"n\":5}")")}});
  EXPECT_TRUE(std::string(run_agent_action(agent_block(words, schema)).at("error").as_string())
                  .starts_with("agent asked for a schema-constrained answer but the reply did not "
                               "parse as JSON ("));
  // A message without content is not a parse failure; the answer is null and the run succeeds.
  FakeModel none({{200, R"({"choices":[{"message":{"role":"assistant"}}]})"}});
  EXPECT_TRUE(run_agent_action(agent_block(none, schema)).at("data").at("content").is_null());
}

// --- MCP: a loopback JSON-RPC peer ------------------------------------------------------------

class FakeMcp {
 public:
  // `tools_result` is the complete {"result":...} object sent for tools/list, so each test decides
  // what the server offers.
  explicit FakeMcp(std::string tools_result)
      : tools_result_(std::move(tools_result)),
        server_([this](const SeenRequest& r, Connection& c) { answer(r, c); }) {}
  std::string url() const { return server_.url("/mcp"); }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      out.emplace_back(bj::parse(r.body).at("method").as_string());
    }
    return out;
  }
  std::vector<SeenRequest> requests() { return server_.requests(); }

 private:
  // Answers by method name, and takes anything other than initialize and tools/list for a tool
  // call. Such a request must carry params.name, as the lookup throws without it.
  void answer(const SeenRequest& r, Connection& c) {
    const auto request = bj::parse(r.body);
    const std::string method(request.at("method").as_string());
    std::string result;
    if (method == "initialize") {
      result = R"({"result":{"protocolVersion":"2025-06-18"}})";
    } else if (method == "tools/list") {
      result = tools_result_;
    } else {
      const std::string tool(request.at("params").at("name").as_string());
      if (tool == "two-parts") {
        // The image part between the two texts shows that parts without text are passed over and
        // the remaining ones joined with a newline.
        result = R"({"result":{"content":[{"type":"text","text":"a"},{"type":"image"},)"
                 R"({"type":"text","text":"b"}]}})";
      } else if (tool == "json") {
        result = R"({"result":{"content":[{"type":"text","text":"{\"k\":1}"}]}})";
      } else if (tool == "failing") {
        // A tool that ran and failed answers with a normal result marked isError; the branch below
        // is a protocol error, where the call itself is refused. The agent words the two
        // differently.
        result = R"({"result":{"isError":true,"content":[{"type":"text","text":"boom"}]}})";
      } else {
        result = R"({"error":{"code":-32601,"message":"no tool"}})";
      }
    }
    // Dropping the opening brace lets the prepared object continue the envelope: {"result":{}}
    // becomes {"jsonrpc":"2.0","id":1,"result":{}}.
    c.reply(200, R"({"jsonrpc":"2.0","id":1,)" + result.substr(1),
            {{"Content-Type", "application/json"}});
  }
  std::string tools_result_;
  // Last for the same reason as in FakeModel: the handler reads `tools_result_`.
  FakeServer server_;
};

// `gone` is listed, but answer() has no branch for it, so calling it gives the -32601 error. The
// last two entries, an object without a name and a bare number, must not become tools.
constexpr const char* kMcpTools =
    R"({"result":{"tools":[{"name":"two-parts","description":"Two","inputSchema":{"type":"object","properties":{}}},)"
    R"({"name":"json"},{"name":"failing"},{"name":"gone"},{"description":"no name"},7]}})";

TEST(AgentMcp, DiscoveryAndCalls) {
  FakeMcp mcp(kMcpTools);
  const std::string calls = "[" + call("1", "two-parts", R"("{}")") + "," +
                            call("2", "json", R"("{}")") + "," + call("3", "failing", R"("{}")") +
                            "," + call("4", "gone", R"("{}")") + "]";
  FakeModel model({{200, tool_call_reply(calls)}, {200, final_reply(R"("ok")")}});
  auto result = run_agent_action(agent_block(model, R"(,"tools":["echo"],"mcp":[{"url":")" +
                                                        mcp.url() +
                                                        R"(","headers":{"x-key":"s"}}])"));
  // Interface tools first, then the server's tools in its order; nameless entries skipped.
  std::vector<std::string> offered;
  const auto bodies = model.bodies();
  for (const auto& t : bodies.at(0).at("tools").as_array()) {
    offered.emplace_back(t.at("function").at("name").as_string());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"echo", "two-parts", "json", "failing", "gone"}));
  // Index 2 is `json`, after `echo` and `two-parts`. It was listed with a name alone, so the
  // description becomes empty and the parameters become the plainest object schema.
  EXPECT_EQ(json::to_text(bodies.at(0).at("tools").at(2).at("function")),
            R"({"name":"json","description":"","parameters":{"type":"object"}})");
  const auto& records = result.at("data").at("tool_calls").as_array();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(str(records[0].at("result")), "a\nb");
  // The target names both the server and the tool, which tells apart tools from several servers in
  // the records.
  EXPECT_EQ(str(records[0].at("target")), mcp.url() + " :: two-parts");
  // A text that parses as JSON is recorded as the parsed value, while "a\nb" above stays a string.
  EXPECT_EQ(json::to_text(records[1].at("result")), R"({"k":1})");
  EXPECT_EQ(json::to_text(records[2].at("result")), R"({"error":"boom"})");
  EXPECT_EQ(json::to_text(records[3].at("result")),
            R"({"error":"MCP tools/call refused by )" + mcp.url() + R"x(: no tool (-32601)"})x");
  // The handshake and the listing happen once per run; the four calls follow without another
  // initialize.
  EXPECT_EQ(mcp.methods(), (std::vector<std::string>{"initialize", "tools/list", "tools/call",
                                                     "tools/call", "tools/call", "tools/call"}));
  EXPECT_EQ(mcp.requests().at(0).get("x-key"), "s");
  EXPECT_EQ(json::to_text(bj::parse(mcp.requests().at(0).body).at("params")),
            R"({"protocolVersion":"2025-06-18","capabilities":{},)"
            R"("clientInfo":{"name":"corvane-agent","version":"1"}})");
}

TEST(AgentMcp, DiscoveryRefusals) {
  FakeModel model({{200, final_reply(R"("x")")}});
  // A result without a tools member is an error, not a server that happens to have no tools.
  FakeMcp no_list(R"({"result":{}})");
  EXPECT_EQ(str(run_agent_action(agent_block(model, R"(,"mcp":[{"url":")" + no_list.url() + R"("}])"))
                .at("error")),
            "agent: MCP server " + no_list.url() + " returned no tools list");
  // "a.b" and "a_b" share a function name; an interface tool and an MCP tool too.
  FakeMcp clash(R"({"result":{"tools":[{"name":"a.b"},{"name":"a_b"}]}})");
  EXPECT_EQ(str(run_agent_action(agent_block(model, R"(,"mcp":[{"url":")" + clash.url() + R"("}])"))
                .at("error")),
            "agent: two tools are both called 'a_b'");
  FakeMcp echo(R"({"result":{"tools":[{"name":"echo"}]}})");
  EXPECT_EQ(str(run_agent_action(agent_block(model, R"(,"tools":["echo"],"mcp":[{"url":")" +
                                                    echo.url() + R"("}])"))
                .at("error")),
            "agent: two tools are both called 'echo'");
  // `only` keeps the named tools, an empty list none (the server is still asked).
  FakeMcp several(R"({"result":{"tools":[{"name":"p"},{"name":"q"}]}})");
  // A model of its own, so that request 0 is sure to belong to this run.
  FakeModel listing({{200, final_reply(R"("x")")}});
  run_agent_action(agent_block(listing, R"(,"mcp":[{"url":")" + several.url() +
                                            R"(","only":["q"]},{"url":")" + several.url() +
                                            R"(","only":[]}])"));
  // The first entry drops `p` and keeps `q`; the second keeps nothing. That also avoids a clash,
  // as both entries point to the same server.
  ASSERT_EQ(listing.bodies().at(0).at("tools").as_array().size(), 1u);
  // Two entries, each with an initialize and a tools/list, make four requests even though the URL
  // is the same.
  EXPECT_EQ(several.methods().size(), 4u);
  EXPECT_EQ(str(run_agent_action(agent_block(model, R"(,"tools":["nope"])")).at("error")),
            "agent tool 'nope' is not an interface in this config");
}

TEST(AgentPieces, Tables) {
  EXPECT_EQ(tool_function_name("get-user_v2"), "get-user_v2");
  EXPECT_EQ(tool_function_name("a.b c"), "a_b_c");
  // The accented letter is two bytes in UTF-8 but turns into one underscore, so the replacement
  // goes by character.
  EXPECT_EQ(tool_function_name("caf\u00e9"), "caf_");
  // Lifetimes are capped at 30 days: 720h is exactly that and stays, 721h is over and becomes 30d.
  // Shorter ones keep their own spelling apart from outer spaces, and a number too large to be
  // read is handed back unchanged.
  const std::pair<const char*, const char*> ttls[] = {
      {"90d", "30d"}, {" 2h ", "2h"}, {"720h", "720h"}, {"721h", "30d"}, {"1w", "1w"},
      {"+31d", "30d"}, {"99999999999999999999s", "99999999999999999999s"}, {"500ms", "500ms"}};
  for (const auto& [in, out] : ttls) EXPECT_EQ(cap_memory_ttl(in), out) << in;
  struct Turn {
    const char* message;
    bool replayable;
  };
  // A stored turn is replayed when its role is user or assistant, its content is a non-empty
  // string and it has no tool_calls member; even a null one rules it out.
  for (const Turn t : {Turn{R"({"role":"user","content":"hi"})", true},
                       Turn{R"({"role":"assistant","content":""})", false},
                       Turn{R"({"role":"user","content":[{"type":"text"}]})", false},
                       Turn{R"({"role":"assistant","content":"x","tool_calls":null})", false},
                       Turn{R"({"role":"tool","content":"x"})", false}}) {
    EXPECT_EQ(is_replayable_turn(bj::parse(t.message)), t.replayable) << t.message;
  }
  auto input_error = [](const char* input) {
    config::AgentAction a;
    a.input = bj::parse(input);
    auto r = normalize_agent_input(a);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(input_error("42"), "input must be a string or an array of messages, got a scalar");
  EXPECT_EQ(input_error("{}"), "input must be a string or an array of messages, got an object");
  EXPECT_EQ(input_error(R"(["hi"])"), "input array must hold {role, content} objects");
  // An object without role or content gets through this check, while the lone system message below
  // is refused for lacking a user turn.
  EXPECT_EQ(input_error("[{}]"), "ok");
  EXPECT_EQ(input_error(R"([{"role":"system","content":"s"}])"),
            "agent has no user message to answer");
  // Cut at 300 characters, not bytes.
  std::string accents;
  // Builds 301 characters in 602 bytes. The cut falls after 300 characters, which is byte 600, so
  // no letter is split; a text of exactly 300 characters comes back without an ellipsis.
  for (int i = 0; i < 301; ++i) accents += "\u00e9";
  EXPECT_EQ(shorten_for_message(accents), accents.substr(0, 600) + "\u2026");
  EXPECT_EQ(shorten_for_message(accents.substr(0, 600)), accents.substr(0, 600));
}

// --- Memory: the state store, in memory and on PostgreSQL -------------------------------------

TEST(AgentMemory, WindowSpliceAndStoredTurns) {
  ::unsetenv("CORVANE__STATE_DATABASE_URL");
  // The key contains a marker, so the request body picks the conversation: id 7 gives "conv-7".
  // The window counts messages, not question and answer pairs.
  const std::string memory = R"(,"memory":{"key":"conv-a|body::id|","window":2,"ttl":"90d"})";
  FakeModel model({{200, final_reply(R"("first answer")")},
                   {200, final_reply(R"("second answer")")},
                   {200, final_reply(R"("")")}});
  const std::string block = R"({"url":")" + model.url() +
                            R"(","model":"m","system":"be brief","input":"a|body::q|")" + memory +
                            "}";
  auto ask = [&](const char* q) {
    return run_agent_action(block, services(), bj::object{{"id", "7"}, {"q", q}});
  };
  ask("one?");
  ask("two?");
  // The history sits between the system message and the new question: the last two stored.
  const auto second = model.bodies().at(1).at("messages").as_array();
  // The system message, the two stored messages of the first run and the new question. The system
  // prompt comes from the configuration and takes no place in the window.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(str(second[0].at("role")), "system");
  EXPECT_EQ(str(second[1].at("content")), "one?");
  EXPECT_EQ(str(second[2].at("content")), "first answer");
  EXPECT_EQ(str(second[3].at("content")), "two?");
  // An empty final answer stores only the question; window 2 keeps "second answer" and "three?".
  ask("three?");
  // A second model server with the same key: the history follows the key, not the model's address.
  // Its block has no system prompt, so the replayed messages start at index 0.
  FakeModel probe({{200, final_reply(R"("x")")}});
  run_agent_action(R"({"url":")" + probe.url() + R"(","model":"m","input":"four?")" + memory + "}",
                   services(), bj::object{{"id", "7"}});
  const auto replay = probe.bodies().at(0).at("messages").as_array();
  // Stored by now are "one?", "first answer", "two?", "second answer" and "three?". The window
  // takes the last two, and the new question makes three.
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(str(replay[0].at("content")), "second answer");
  EXPECT_EQ(str(replay[1].at("content")), "three?");
}

TEST(AgentMemory, PostgresStoreAndAFailedLoad) {
  const char* url = std::getenv("CORVANE_TEST_PG_URL");
  if (!url) {
    // Without a database the test is normally skipped; where the services are declared as
    // required, the missing address counts as a failure instead, so the gap cannot go unnoticed.
    if (std::getenv("CORVANE_TEST_SERVICES_REQUIRED")) FAIL() << "CORVANE_TEST_PG_URL is not set";
    GTEST_SKIP() << "no PostgreSQL";
  }
  // Rows outlast the process, so the process id keeps this conversation apart from those that
  // earlier runs left in the same database.
  const std::string key = "pg-" + std::to_string(::getpid());
  const std::string memory = R"(,"memory":{"key":")" + key + R"(","ttl":"90d"})";
  ::setenv("CORVANE__STATE_DATABASE_URL", url, 1);
  FakeModel model({{200, final_reply(R"("stored")")}, {200, final_reply(R"("again")")}});
  run_agent_action(agent_block(model, memory), services(RunMode::Server));
  run_agent_action(agent_block(model, memory), services(RunMode::Server));
  // The second request holds the first run's question, its answer "stored" and the repeated
  // question. With an empty history it would hold one message.
  EXPECT_EQ(model.bodies().at(1).at("messages").as_array().size(), 3u);

  ::unsetenv("CORVANE__STATE_DATABASE_URL");
  // A store that cannot be used (managed, no core database): the answer comes without history.
  FakeModel lonely({{200, final_reply(R"("alone")")}});
  auto result = run_agent_action(agent_block(lonely, memory), services(RunMode::ManagedServer));
  EXPECT_EQ(str(result.at("data").at("content")), "alone");
  // Losing the history does not fail the run; the request carries the current question and nothing
  // else.
  EXPECT_EQ(lonely.bodies().at(0).at("messages").as_array().size(), 1u);
}

}  // namespace
}  // namespace corvane::agent
