/*
 * Runs a conversation between a chat model and its tools until the model answers without asking
 * for a tool or the iteration limit is reached. Stored memory, when configured, is spliced into
 * the opening messages, then the tools are discovered once and offered with every request. Each
 * tool call in a reply is dispatched through the tool table to an interface run or an MCP server,
 * and its result joins both the conversation, for the model's next turn, and the records returned
 * to the caller. Failed model requests end the run as errors, while failed tool calls are reported
 * back to the model.
 */
#include "agent/agent.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/memory.hpp"
#include "agent/tools.hpp"
#include "core/json_paths.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "runners/interface_run.hpp"
#include "runners/run_owner.hpp"

namespace corvane::agent {

namespace {

namespace bj = boost::json;

bj::value error_result(std::string text) { return bj::object{{"error", std::move(text)}}; }

// One tool call of the model's reply: the call record and the tool message.
struct ToolOutcome {
  bj::value record;
  bj::value message;
};

// Has no error return: an unknown tool, unreadable arguments or a missing server become an object
// with an "error" member. The model sees it as the tool's reply and can react, and the run goes
// on.
boost::asio::awaitable<ToolOutcome> execute_tool_call(const bj::value& call,
                                                      std::uint32_t iteration,
                                                      const AgentTools& tools,
                                                      const config::AgentAction& settings,
                                                      const runners::RunContext& run,
                                                      std::chrono::seconds timeout) {
  bj::value id = nullptr;
  std::string name;
  // Stays in place when the call has no arguments string, so a tool without parameters gets an
  // empty object.
  std::string arguments_text = "{}";
  if (call.is_object()) {
    if (const bj::value* v = call.get_object().if_contains("id")) id = *v;
    if (const bj::value* fn = call.get_object().if_contains("function")) {
      if (const bj::value* n = corvane::json::object_member(*fn, "name"); n && n->is_string() && !n->get_string().empty()) {
        name = std::string(n->get_string());
      }
      if (const bj::value* a = corvane::json::object_member(*fn, "arguments"); a && a->is_string()) {
        arguments_text = std::string(a->get_string());
      }
    }
  }
  // Null marks arguments that did not parse; both branches below test for it before running
  // anything. The literal text null is therefore turned down in the same way.
  bj::value arguments = nullptr;
  if (auto parsed = json::read_json(arguments_text)) arguments = std::move(*parsed);

  std::string via = "unknown";
  bj::value target = nullptr;
  bool ran = false;
  bj::value result;
  auto found = tools.table.find(name);
  if (found == tools.table.end()) {
    result = error_result("no such tool '" + name + "'");
  } else if (const auto* interface = std::get_if<InterfaceTarget>(&found->second)) {
    via = "interface";
    target = bj::value(interface->interface);
    if (arguments.is_null()) {
      result = error_result("arguments were not valid JSON");
    } else {
      // A tool run is a request of the caller: its organisation, its environment, and the
      // interface's own parameter checks and assertions.
      runners::RunRequest request;
      request.organization_uuid = run.organization.text;
      request.environment = run.environment;
      request.interface_name = interface->interface;
      request.config = run.config;
      request.parent_trace_context = run.trace;
      request.input.body = arguments;
      if (run.input) templates::inherit_caller(request.input, *run.input);
      auto op = runners::run_interface(std::move(request), run.services);
      auto outcome = co_await std::move(op);
      result = std::move(outcome.data);
      // Means the call was carried out, not that it succeeded; the result may still describe a
      // failure.
      ran = true;
    }
  } else {
    const auto& mcp = std::get<McpTarget>(found->second);
    via = "mcp";
    // The target holds an index into the configured server list, so the table must be used with
    // the settings it was discovered from.
    if (!settings.mcp || mcp.server >= settings.mcp->size()) {
      result = error_result("MCP server went away");
    } else {
      const auto& server = (*settings.mcp)[mcp.server];
      target = bj::value(server.url + " :: " + mcp.tool);
      if (arguments.is_null()) {
        result = error_result("arguments were not valid JSON");
      } else {
        auto op = call_mcp_tool(server, mcp.tool, arguments, timeout);
        result = co_await std::move(op);
        ran = true;
      }
    }
  }
  // The limit applies to the serialized text, which is what the model receives. An oversized
  // result is replaced in the record as well as in the message, while "ran" stays true because the
  // tool did run.
  std::string content = json::to_text(result);
  if (content.size() > max_reply_bytes()) {
    result = error_result(
        fmt::format("the tool result is larger than {} bytes and was not passed on",
                    max_reply_bytes()));
    content = json::to_text(result);
  }
  bj::object record;
  record["iteration"] = iteration;
  record["tool"] = name;
  record["via"] = via;
  record["target"] = std::move(target);
  record["arguments"] = std::move(arguments);
  record["ran"] = ran;
  record["result"] = std::move(result);
  bj::object message;
  message["role"] = "tool";
  // Echoes the call's id so the model can match this reply to its request; it is null if the call
  // had none.
  message["tool_call_id"] = std::move(id);
  message["content"] = std::move(content);
  co_return ToolOutcome{std::move(record), std::move(message)};
}

}  // namespace

// An unexpected value means the run broke off, for example on a failed model request. Running out
// of iterations is a normal value with "finished" set to false, so callers must check that member.
boost::asio::awaitable<std::expected<bj::value, std::string>> run_agent(
    const config::AgentAction& settings, const runners::RunContext& run) {
  auto opening = normalize_agent_input(settings);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  Messages conversation = std::move(*opening);

  MemoryPlace place{run.config ? run.config->name : std::string(), run.organization.text,
                    run.services ? run.services->run_mode : RunMode::Unset,
                    runners::decided_run_owner(run)};
  // Nothing here fills turn except splice_history; without memory both lists stay empty and
  // unused.
  Messages history, turn;
  if (settings.memory) {
    auto load_op = load_memory(*settings.memory, place);
    history = co_await std::move(load_op);
    conversation = splice_history(std::move(conversation), history, turn);
  }

  // The cap keeps later conversions to finer clock units in range: 1,000,000,000 seconds is 10^18
  // nanoseconds, which still fits a signed 64-bit count. An unset timeout gives 60 seconds.
  const std::chrono::seconds timeout(
      std::min<std::uint64_t>(settings.timeout.value_or(60), 1'000'000'000));
  auto tools_op = discover_agent_tools(settings, *run.config, timeout);
  auto tools = co_await std::move(tools_op);
  if (!tools) co_return std::unexpected(std::move(tools.error()));

  // Unset gives 4, 0 becomes 1 and 50 becomes 12, so the model is asked at least once and at most
  // twelve times.
  const std::uint32_t limit = std::clamp<std::uint32_t>(settings.max_iterations.value_or(4), 1, 12);
  std::uint32_t iteration = 0;
  bj::array records;
  for (;;) {
    ++iteration;
    bj::object body;
    body["model"] = settings.model;
    // The whole conversation is sent again in every round, including earlier tool calls and their
    // results.
    body["messages"] = bj::array(conversation.begin(), conversation.end());
    if (!tools->descriptors.empty()) {
      body["tools"] = bj::array(tools->descriptors.begin(), tools->descriptors.end());
      body["tool_choice"] = "auto";
    }
    if (settings.temperature) {
      // JSON has no form for NaN or the infinities, so such a temperature is sent as null.
      body["temperature"] = std::isfinite(*settings.temperature)
                                ? bj::value(*settings.temperature)
                                : bj::value(nullptr);
    }
    if (settings.schema) body["response_format"] = agent_response_format(*settings.schema);

    auto post_op = post_json(settings.url, settings.headers, bj::value(std::move(body)), timeout);
    auto reply = co_await std::move(post_op);
    if (!reply) co_return std::unexpected("agent: model call failed: " + reply.error());

    const bj::value* choices = corvane::json::object_member(*reply, "choices");
    // An "error" member is looked at only when there is no usable choice; a reply holding both is
    // treated as a success.
    if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) {
      if (const bj::value* error = corvane::json::object_member(*reply, "error")) {
        co_return std::unexpected("model returned an error: " + json::to_text(*error));
      }
      co_return std::unexpected("model response had no choices: " +
                                shorten_for_message(json::to_text(*reply)));
    }
    const bj::value& choice = choices->get_array().front();
    bj::value message = bj::object();
    if (const bj::value* m = corvane::json::object_member(choice, "message")) message = *m;
    const bj::value* calls = corvane::json::object_member(message, "tool_calls");

    // A reply without a tool_calls array is the final answer.
    if (calls == nullptr || !calls->is_array()) {
      // Saved before the answer is checked against the schema mode, so a turn is kept even when
      // parsing its content then fails. The message is not moved from, as its content is read
      // below.
      if (settings.memory) {
        auto save_op = save_memory(*settings.memory, place, std::move(history), turn, message);
        co_await std::move(save_op);
      }
      bj::value content = nullptr;
      if (const bj::value* c = corvane::json::object_member(message, "content")) content = *c;
      auto answer = parse_schema_answer(settings.schema.has_value(), std::move(content));
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      bj::object result;
      result["content"] = std::move(*answer);
      result["iterations"] = iteration;
      result["tool_calls"] = std::move(records);
      result["finished"] = true;
      co_return bj::value(std::move(result));
    }

    // The model's own message must come before the tool messages that answer it, since their ids
    // refer to the calls it holds.
    conversation.push_back(message);
    // Calls run one after another in the model's order, so records and tool messages keep that
    // order too.
    for (const auto& call : calls->get_array()) {
      auto call_op = execute_tool_call(call, iteration, *tools, settings, run, timeout);
      ToolOutcome outcome = co_await std::move(call_op);
      records.push_back(std::move(outcome.record));
      conversation.push_back(std::move(outcome.message));
    }
    // Tested after the tools have run: with a limit of 4, the fourth reply's calls are still
    // executed and recorded, but no fifth request is made. This exit does not save memory.
    if (iteration >= limit) {
      bj::object result;
      result["content"] = nullptr;
      result["iterations"] = iteration;
      result["tool_calls"] = std::move(records);
      result["finished"] = false;
      result["error"] =
          fmt::format("agent stopped after {} iterations without a final answer", iteration);
      co_return bj::value(std::move(result));
    }
  }
}

void install_agent(runners::RunServices& services) {
  // Both parameters are references used across suspensions, so the caller must keep the settings
  // and the run context alive until the awaitable finishes.
  services.run_agent = [](const config::AgentAction& settings, const runners::RunContext& run)
      -> boost::asio::awaitable<std::expected<bj::value, std::string>> {
    auto op = run_agent(settings, run);
    co_return co_await std::move(op);
  };
}

}  // namespace corvane::agent
