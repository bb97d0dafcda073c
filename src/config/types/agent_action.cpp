/*
 * Holds the user-facing description of each setting of an agent step and attaches it to the
 * AgentAction record. Nothing here runs a model call or checks a value: the table is constant
 * text, and the one macro call below joins it to the field list from the header.
 */
#include "config/types/agent_action.hpp"

namespace corvane::config {

namespace {

// Entries follow the order of AGENT_ACTION_FIELDS and repeat its field names, so a renamed field
// needs its entry renamed too. The numbers in the texts (4 and 12 round trips, 60 seconds) are
// prose: neither this table nor the field list sets them, so a change to the values where they are
// applied has to be repeated here. The longer texts are raw strings because they hold line breaks,
// quotes such as those around 24h, and YAML whose indentation matters.
constexpr std::pair<std::string_view, std::string_view> kAgentActionFieldDocs[] = {
    {"url", R"md(The model's chat-completions endpoint. Any endpoint that speaks the OpenAI-compatible
chat-completions shape works: OpenAI, Azure OpenAI, Groq, Together, vLLM, Ollama, or
a gateway of your own.)md"},
    {"model", "The model id, passed to the endpoint verbatim."},
    {"headers", "Headers sent with the model call; this is where the API key goes."},
    {"system", "The system prompt, sent as the first message of the conversation."},
    {"input", R"md(The conversation: a plain string, which becomes one user message, or an array of
objects with `role` and `content`, the shape a chat user interface already holds.)md"},
    {"tools", "Interfaces of this same config to offer the model as tools, by name."},
    {"mcp", R"md(Remote MCP servers to draw tools from, in addition to `tools`. Their tools are
discovered at run time with the MCP `tools/list` request, so the model is offered
whatever a server currently publishes and no copy of their schemas is kept in the
config. A tool name that collides with another tool is refused, not shadowed.)md"},
    {"schema", R"md(A JSON Schema that pins the model's final answer.

It is sent to the model endpoint as the request's `response_format` with type
`json_schema` and strict mode on; OpenAI, Gemini and Anthropic all enforce it, so the
model cannot return another shape and nothing is validated or retried afterwards.
With it set, the action's `content` holds the parsed object instead of a string, so a
later action reads a member of the answer directly (`a|Agent::content.sku|`) without
a `code` action in between. It composes with `tools`: the model may still call tools,
and the schema applies to the answer it finishes with.

Unset, `content` holds the model's answer as a string. `system` is unaffected either
way: describe the shape in the prompt instead, or use both. The schema is not
interpolated: it is a contract with the model provider, not a place for request data.

## Example
```yaml
schema:
  type: object
  properties:
    sku: { type: string }
    qty: { type: integer }
  required: [sku, qty]
```)md"},
    {"max_iterations", R"md(How many model round trips the loop may take. Default 4, hard ceiling 12. Each
iteration is one model call plus every tool call the model asked for in it; the bound
keeps a model that keeps calling tools from running on until something else stops it.
Reaching the budget is reported, never silent.)md"},
    {"memory", R"md(Keep the conversation across requests. Without it every request starts with an empty
history, so the agent cannot answer a follow-up about an earlier request; with it, the
last exchanges of a session are replayed into the next call.

## Example
```yaml
memory:
  key: a|body::session_id|
  window: 10
  ttl: "24h"
```)md"},
    {"temperature", "Sampling temperature, passed to the model only when set."},
    {"timeout", "Seconds allowed for each model call. Default 60."},
};

}  // namespace

// AGENT_ACTION_FIELDS is the same list the struct expands, so a field added there arrives here
// without an edit, while its description has to be added to the table by hand.
CORVANE_RECORD_INFO(AgentAction, AGENT_ACTION_FIELDS, .docs(kAgentActionFieldDocs))

}  // namespace corvane::config
