#include "config/types/action.hpp"

#include <atomic>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace corvane::config {
namespace {

// An optional name as messages show it: Some("name") or None.
std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(" + debug_quoted(*name) + ")" : "None";
}

struct ListMessages {
  std::string_view duplicate;       // "... name found: '{}'"
  std::string_view missing_lookup;  // "... '{}' has ... but no lookup defined"
};

constexpr ListMessages kNested{"Duplicate nested action name found: '{}'",
                               "Nested action '{}' has actions but no lookup defined"};
constexpr ListMessages kInterface{"Duplicate action name found: '{}'",
                                  "Action '{}' has nested actions but no lookup defined"};

// Names are unique within one list ("no name" counting as a name of its own), and an action with
// nested actions names a lookup; the first action that breaks a rule, name rule first, fails.
Status check_action_list(const ActionList& actions, const ListMessages& messages) {
  std::unordered_set<std::string_view> names;
  bool unnamed_seen = false;
  for (const auto& action : actions) {
    const bool repeated =
        action.name ? !names.insert(*action.name).second : std::exchange(unnamed_seen, true);
    if (repeated) {
      return fail(fmt::format(fmt::runtime(messages.duplicate), debug_name(action.name)));
    }
    if (action.actions && !action.lookup) {
      return fail(fmt::format(fmt::runtime(messages.missing_lookup), debug_name(action.name)));
    }
  }
  return {};
}

}  // namespace

Status read_nested_actions(Deserializer& d, std::optional<ActionList>& out) {
  ActionList list;
  if (auto st = read_value(d, list); !st) return st;
  if (auto st = check_action_list(list, kNested); !st) return st;
  out = std::move(list);
  return {};
}

Status read_interface_actions(Deserializer& d, InterfaceActions& out) {
  if (auto st = read_value(d, out.edit()); !st) return st;
  return check_action_list(out.list(), kInterface);
}

InterfaceActions::InterfaceActions(ActionList list)
    : list_(list.empty() ? nullptr : std::make_shared<ActionList>(std::move(list))) {}

InterfaceActions::InterfaceActions(const InterfaceActions& other)
    : InterfaceActions(ActionList(other.list())) {}

InterfaceActions& InterfaceActions::operator=(const InterfaceActions& other) {
  if (this != &other) *this = InterfaceActions(other);
  return *this;
}

InterfaceActions& InterfaceActions::operator=(ActionList list) {
  return *this = InterfaceActions(std::move(list));
}

ActionList& InterfaceActions::edit() {
  if (!list_) {
    list_ = std::make_shared<ActionList>();
  } else if (list_.use_count() > 1) {
    list_ = std::make_shared<ActionList>(*list_);
  } else {
    // The last holder that let go may have read the actions on another thread.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *list_;
}

std::shared_ptr<const Action> InterfaceActions::share(std::size_t index) const {
  return std::shared_ptr<const Action>(list_, &list_->at(index));
}

const ActionList& InterfaceActions::empty_list() {
  static const ActionList empty;
  return empty;
}

namespace {

constexpr std::pair<std::string_view, std::string_view> kActionFieldDocs[] = {
    {"replayable", R"md(Whether a captured run containing this action may be replayed.

Replay re-runs an action for real, so an action with a side effect the world can see
(charging a card, sending an email, publishing to a topic) must say so. Any action
marked `replayable: false` makes the whole run **inspect-only**, and the run records
which action did it, so the answer is "ChargeCard cannot be replayed" rather than a
disabled button with no explanation.

This is declared rather than inferred, in the same spirit as `expect_status`: guessing
which actions are safe to repeat is exactly the judgement that should not be automatic.

## Example
```yaml
- name: ChargeCard
  replayable: false
```)md"},
    {"timeout", R"md(Maximum execution time for this action in milliseconds.

## Example
```yaml
timeout: 5000    # 5 seconds
```)md"},
    {"input", R"md(Where this action's data comes from. Common sources:
- `a|body|` - HTTP request body
- `a|params|` - URL parameters
- `a|action_name::field|` - output from an earlier action

## Example
```yaml
input: a|body|
```

## Example
```yaml
input: a|LoginBody::email|
```

## Closing pipe

`input` accepts the bare form too (`a|body`, with no trailing pipe), because this field
names a source directly rather than interpolating one into a larger string. It is the
only field where that is true.

**Everywhere else the closing pipe is required and its absence is silent.** A `url`
ending in the bare `a|body` does not resolve to anything: it sends the literal text
`a|body`, because the scanner that finds references only matches a closed marker, so
nothing warns and the request goes out wrong.

Write `a|body|` everywhere, including here. The bare form is kept for configs
that already use it and is not offered in new examples.)md"},
    {"input_fallbacks", R"md(Alternative input sources to try if the primary input is not available.
When `input` finds nothing, null or an empty list, these are tried in order and the first that
gives more than null or an empty list is the action's data. When none does, a null that `input`
found stays the data; anything else fails the action with "Unable to find action data: " and the
input.

## Example
```yaml
input_fallbacks:
  - a|headers::authorization|
  - a|params::token|
```)md"},
    {"conditional_input", R"md(Define conditional input based on runtime conditions.
Uses Simple (list of input strings) or Complex (with tests).

## Example - Simple
```yaml
conditional_input:
  - a|body::premium|   # Try this first
  - a|body::standard|  # Fallback
```

## Example - Complex
```yaml
conditional_input:
  - input: a|body::type|
    tests:
      - is_equal_to: "premium"
```)md"},
    {"pre_log", R"md(Log messages before action execution.

## Example
```yaml
pre_log:
  - msg: "Starting validation"
    level: info
```)md"},
    {"post_log", R"md(Log messages after successful action completion.

## Example
```yaml
post_log:
  - msg: "Validation succeeded"
    level: info
```)md"},
    {"error_log", R"md(Log messages when action fails.

## Example
```yaml
error_log:
  - msg: "Validation failed"
    level: error
```)md"},
    {"success_log", R"md(Log messages when action succeeds.

## Example
```yaml
success_log:
  - msg: "Email sent"
    level: info
```)md"},
    {"retry_log", R"md(Log messages when action retry is attempted.

## Example
```yaml
retry_log:
  - msg: "Retrying..."
    level: warn
```)md"},
    {"retry", R"md(Configure automatic retry behavior.

## Example
```yaml
retry:
  attempts: 3           # Number of retry attempts
  delay: 1000           # Delay between retries (ms)
  exponential_backoff: true
```)md"},
    {"lookup", R"md(Name of a lookup configuration to use for pre-fetching data.

## Example
```yaml
lookup: user_lookup
```)md"},
    {"item_timeout", R"md(Per-item execution timeout for lookup iterations.
Controls how long each individual item in the lookup array is allowed to run.
Use `timeout` to cap the total loop duration.

## Example
```yaml
item_timeout: 30s
```)md"},
    {"lookup_concurrency", R"md(Maximum number of lookup items to execute concurrently.
Defaults to 10. Capped at 50 in managed run modes.

## Example
```yaml
lookup_concurrency: 20
```)md"},
    {"lookup_partition", R"md(Separate per-item successes from failures in the lookup output.

When true, the action returns `{ "succeeded": [...item data...], "failed": [{ item, http_code?, error?, data? }] }`
instead of a flat array, so a poller can advance its cursor or mark items `seen` only
for successes and let failed items be retried on the next run. Failed items are those
whose iteration returned an HTTP code >= 400 or timed out.

## Example
```yaml
lookup_partition: true
```)md"},
    {"lookup_inherit_jq", R"md(JQ transformations to apply to lookup results.

## Example
```yaml
lookup_inherit_jq:
  token: .result.token
```)md"},
    {"lookup_inherit", R"md(Fields to inherit from lookup results.

## Example
```yaml
lookup_inherit:
  api_key: lookup.api_key
```)md"},
    {"actions", R"md(Nested actions for lookup.

## Example
```yaml
lookup: a|body::users|
actions:
  - name: GetToken
    http:
      url: https://auth.example.com/token
```)md"},
    {"json_output", R"md(Capture specific JSON values from output.

## Example
```yaml
json_output:
  user_id: .data.id
```)md"},
    {"command", R"md(Execute a system command.

## Example
```yaml
command:
  run: "echo hello"
  shell: bash
```)md"},
    {"output_stdout", R"md(Include command stdout in output.

## Example
```yaml
output_stdout: true
```)md"},
    {"http", R"md(HTTP request configuration.

## Example
```yaml
http:
  url: https://api.example.com/users
  method: POST
  headers:
    Content-Type: application/json
  body:
    key: value
```)md"},
    {"database", R"md(Database name for SQL operations.

## Example
```yaml
database: main
query: SELECT * FROM users
```)md"},
    {"google", R"md(Google API integration.

## Example
```yaml
google:
  credential: my_google_cred
  get_signed_upload_url:
    bucket: my-bucket
    key: file.txt
```)md"},
    {"aws", R"md(AWS service integration.

## Example
```yaml
aws:
  credential: my_aws_cred
  get_signed_upload_url:
    bucket: my-bucket
    key: file.txt
```)md"},
    {"state", R"md(Persistent state operation (durable key/value): polling cursors, dedupe sets,
idempotency keys, counters.

Backed by a pluggable backend: in-memory for local single-node runs, Postgres for
durable or shared state, the managed backend in managed mode. State is read inline
with `a|state::KEY|`.

## Example
```yaml
state:
  advance:
    key: last_seen
    value: a|Fetch::max_updated_at|
```)md"},
    {"sftp", R"md(Move files over SFTP: list a directory, fetch a file, write one, move or delete it.

## Example
```yaml
sftp:
  host: files.example.com
  user: corvane
  private_key: a|secret::SFTP_KEY|
  host_key: "SHA256:q8Vd2uJm4vC1Fz0aYk3Gm5pN7rT9wX2bE6hL8sQ0jUo"
  operation: list
  path: /incoming
```)md"},
    {"only_new", R"md(Keep only the records this config has not already handled.

Polling is the shape behind most "trigger" integrations: fetch a page on a schedule,
act on what is new, remember what you acted on. Every piece was already there
(`schedule`, `http`, `state.seen`), but assembling them meant iterating the page with
`lookup`, asking about each record separately and gating on the answer: correct,
verbose, and one state round trip per record.

## Example
```yaml
- name: NewOrders
  input: a|Fetch::orders|
  only_new:
    id: .id
    key: orders
    ttl: 30d
```)md"},
    {"discover", R"md(Discover the live members of a service — container endpoints, pods,
replicas — as an array, so a later action can fan out over them with
`lookup:` instead of a hard-coded address list.

## Example
```yaml
- name: Members
  discover:
    kubernetes:
      label_selector: app=api
      port_name: http
- name: PollAll
  lookup: a|Members|
  actions:
    - name: Health
      http:
        url: a|body::url|/healthz
```)md"},
    {"delay", R"md(Pause before continuing. Accepts a duration string (`"2s"`, `"500ms"`, `"1m"`, `"1d"`)
or a number of milliseconds.

Short and long delays behave differently. Up to `CORVANE__MAX_DELAY_SECS` (default
300s) the run simply sleeps: pacing between steps. Past that the run is **suspended**
instead: what has completed is written to a durable store, the caller is answered
`202` with a run id, and the scheduler resumes the rest when it comes due, so nothing
is held open and a restart does not lose the run.

Suspending needs somewhere to write: managed mode has one, a self-hosted node needs
`CORVANE__DATABASE_URL`. Without it a long delay is **refused** rather than quietly
shortened into a sleep a restart would drop.

A delay wakes once, at the time asked for. Work that might not be finished by then is
polled for instead, with an `assert` that fails until the job reports done plus a
`retry`, which suspends between attempts in the same way.

## Example
```yaml
# sleeps in process
delay: "2s"

# or
# suspends the run and resumes it tomorrow
delay: "1d"
```)md"},
    {"wait_for_callback", R"md(Suspend the run until something outside calls back — an approval, a signature, a
third-party webhook saying the job is done.

Unlike `delay`, which waits for a chosen time, this waits for an event that cannot be
predicted. The run is parked in the durable store and the caller is answered `202`;
when `POST /_cx/resume/{org_uuid}/{token}` arrives the run continues from the next
action, and whatever was posted becomes this action's output. `{org_uuid}` is the
organization the run belongs to (00000000-0000-0000-0000-000000000000 on a self-hosted
node without a login).

The token is the config's to choose and must be unguessable, since anyone holding it
can resume the run: mint it with `a|uuid|` in an earlier action and build the link
from it. The actions that read the token must depend on that action: without
`depends_on` they may run before it and read null, the text "null" becomes the token,
and the next run that waits on it is refused.

## Example
```yaml
- name: Ticket
  json_output: '{"token": "a|uuid|"}'
- name: AskApprover
  depends_on: [Ticket]
  email:
    from: refunds@example.com
    to: approvals@example.com
    subject: Approve this refund
    text: https://api.example.com/_cx/resume/00000000-0000-0000-0000-000000000000/a|Ticket::token|
- name: Approval
  depends_on: [Ticket]
  wait_for_callback:
    token: a|Ticket::token|
    timeout: "7d"
- name: Refund
  run_when_succeeded: [Approval]
  http:
    url: https://payments.example.com/refunds
    body: '{"approved_by": "a|Approval::approver|"}'
```)md"},
    {"email", R"md(Email sending action.

## Example
```yaml
email:
  from: sender@example.com
  to: recipient@example.com
  subject: Hello
  text: Body text
```)md"},
    {"emit_metric", R"md(Emit a Prometheus metric as part of this action step.
Requires `expose_metrics: true` on the parent config.

## Example
```yaml
- name: TrackRevenue
  emit_metric:
    name: revenue_total
    type: gauge
    value: a|OrderAction::amount|
    labels:
      tier: a|OrderAction::tier|
```)md"},
    {"ws_publish", R"md(Publish a payload to realtime WebSocket channels (server push / fan-out).)md"},
    {"mqtt_publish", R"md(Publish a payload to MQTT topics (pipeline → topic, cross-node fan-out).)md"},
    {"agent", R"md(Run a tool-calling AI agent loop: ask a model, run whatever tools it asks for,
feed the results back, repeat until it answers or the iteration budget runs out.

The tools are **this config's own interfaces**, whose JSON Schemas come from the asserts
those interfaces already declare. A tool is therefore documented, validated and callable
over HTTP and MCP by the same definition, with no second place to describe it and
nothing to keep in step.

## Example
```yaml
- name: Assistant
  agent:
    url: https://api.openai.com/v1/chat/completions
    model: gpt-4o-mini
    headers:
      authorization: "Bearer a|cx_var::OPENAI_API_KEY|"
    system: "You help staff answer order questions."
    input: a|body::messages|
    tools: [orders/search, orders/refund]
    max_iterations: 6
```)md"},
    {"code", R"md(Run JavaScript over this action's input.

The script gets `items` (or `item` in `each_item` mode: each input item wrapped as
`{json: ...}`), the results of earlier actions through `$('ActionName')`, and a standard JS
environment (`Buffer`, timers, `Intl`,
`DateTime`, `URL`, the text encoders). It does not get `require`, modules, the
filesystem or a socket: reaching outward is the `http:` action, or an interface called
as a tool, so retries and timeouts still apply.

The script is bounded by `timeout_ms` and `memory_bytes`.

The value the script returns is the action's data as it is.

## Example
```yaml
# body: [{"id": 1, "amount": 10}, {"id": 2, "amount": 20}]
- name: Normalise
  input: a|body|
  code: |
    return items.map(i => ({ id: i.json.id, total: Math.round(i.json.amount * 110) / 100 }))
# -> [{"id": 1, "total": 11}, {"id": 2, "total": 22}]
```)md"},
    {"action", R"md(Action identifier for referencing outputs.

## Example
```yaml
action: ValidateUser
# Reference later: a|ValidateUser::result|
```)md"},
    {"depends_on", R"md(Run this action when specified actions complete.
Can be a list of action names or a RunCondition config.

## Example - Simple list
```yaml
depends_on:
  - LoginBody
  - InputValidation
```

## Example - Config with at_least
```yaml
depends_on:
  at_least: 1
  actions:
    - OptionalStep1
    - OptionalStep2
```)md"},
    {"run_when_succeeded", R"md(Run this action when specified actions succeed.

## Example
```yaml
run_when_succeeded:
  - PreviousAction
```)md"},
    {"run_when_failed", R"md(Run this action when specified actions fail.

## Example
```yaml
run_when_failed:
  - MainAction
```)md"},
    {"run_on_assertion", R"md(Run this action based on assertion results.

## Example
```yaml
run_on_assertion:
  tests:
    - jq: .valid
      is_equal_to: true
```)md"},
    {"params", R"md(Parameters for SQL queries.

## Example
```yaml
params:
  - a|body::user_id|
  - "pending"
```)md"},
    {"post_transforms", R"md(Transformations to apply to action output.

## Example
```yaml
post_transforms:
  - extract_with_jq: ".[0]"
```)md"},
    {"name", R"md(Action identifier/name.

## Example
```yaml
name: GetUserDetails
```)md"},
    {"description", R"md(Description of the action.

## Example
```yaml
description: "Fetches user details"
```)md"},
    {"query", R"md(SQL query for database actions.

## Example
```yaml
query: SELECT * FROM users WHERE id = $1
```)md"},
    {"multi", R"md(Run this action's `query` as a multi-statement batch (Postgres only).

The native driver prepares every query, and a prepared statement can hold only one
command, so a `query` with several `;`-separated statements (e.g. a schema/seed block)
is refused before any of them runs ("the query holds 2 statements and postgres runs one
statement per query: none of them was run ..."). `multi: true` runs it via the simple
protocol instead, which executes all statements as one batch. Only valid for queries with
**no** `params` and no run-time markers (a batch cannot be parameterized); returns an empty
result set. SQLite and MySQL refuse several statements whatever `multi` says; a SQL Server
request is a T-SQL batch of its own.

## Example
```yaml
multi: true
query: |
  CREATE TABLE IF NOT EXISTS a (id int);
  CREATE TABLE IF NOT EXISTS b (id int);
```)md"},
    {"url", R"md(URL for HTTP actions.

## Example
```yaml
url: https://api.example.com/users
```)md"},
    {"conn_string", R"md(Database connection string override.

## Example
```yaml
conn_string: postgres://user:password@db.example.com:5432/app
```)md"},
    {"output", R"md(Output destination handler.

## Example
```yaml
output: http
```)md"},
    {"assert", R"md(Validation and response configuration.

## Example
```yaml
assert:
  tests:
    - jq: .status
      is_equal_to: "success"
  success_message: "OK"
  error_message: "Failed"
```)md"},
    {"document_operation", R"md(Document database operations.

## Example
```yaml
document_operation:
  database: users_db
  collection: profiles
  operation: insertOne
  insert:
    name: test
```)md"},
    {"hide_action", R"md(Hide entire action data.

## Example
```yaml
hide_action: true
```)md"},
    {"hide_data_on_success", R"md(Hide action data on success.

## Example
```yaml
hide_data_on_success: true
```)md"},
    {"hide_data_on_error", R"md(Hide action data on error.

## Example
```yaml
hide_data_on_error: true
```)md"},
    {"hide_data_on_empty", R"md(Hide action data when empty.

## Example
```yaml
hide_data_on_empty: true
```)md"},
    {"hide_errors", R"md(Hide error details.

## Example
```yaml
hide_errors: true
```)md"},
    {"hide_metrics", R"md(Disable metrics collection.

## Example
```yaml
hide_metrics: true
```)md"},
    {"response_on_success", R"md(Custom response on success.

## Example
```yaml
response_on_success:
  http_code: 200
  body: '{"status": "success"}'
```)md"},
    {"response_on_error", R"md(Custom response on error.

## Example
```yaml
response_on_error:
  http_code: 500
  body: '{"status": "error"}'
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(Action, ACTION_FIELDS, .docs(kActionFieldDocs))

const SchemaDocs CodeAction::schema_docs{
    "code",
    R"md(Run JavaScript over this action's input.

Accepts either the script on its own, or the script plus options.

## Example
```yaml
# body: [{"id": 1, "amount": 10}, {"id": 2, "amount": 20}]
- name: Normalise
  input: a|body|
  code: |
    return items.map(i => ({ id: i.json.id, total: Math.round(i.json.amount * 110) / 100 }))
# -> [{"id": 1, "total": 11}, {"id": 2, "total": 22}]
```)md",
    {"Just the script, with every option left at its default.",
     "The script plus options."}};

const SchemaDocs StateAction::schema_docs{
    "state",
    R"md(Persistent state operation.

State is durable key/value storage: polling cursors, dedupe sets, idempotency keys,
counters. It is distinct from `var::` variables, which are read-only configuration
values and secrets.

State lives in a pluggable backend the deployment selects: in memory (local, single
node, lost when the process ends), Postgres (durable and shared, on a database you
provide through `global.databases`), or the Corvane backend in managed mode. Redis is
planned.

Read state inline wherever interpolation runs, with `a|state::KEY|` or
`a|state::NAMESPACE.KEY|`. The default namespace is the config's name.

## Example - Read a cursor, fetch what came after it, advance it
```yaml
- name: Cursor
  state:
    get:
      key: last_seen
      default: "1970-01-01T00:00:00Z"
- name: Fetch
  http:
    url: https://api.example.com/items?since=a|state::last_seen|
- name: SaveCursor
  state:
    advance:
      key: last_seen
      value: a|Fetch::max_updated_at|
```)md",
    {R"md(Read a value by key. Output: `{ value, version, found }`. When the key is absent or
expired, `value` is `default`, or null when no default is given.)md",
     R"md(Upsert a value. Last write wins unless `expected_version` is set; then the write is an
optimistic-concurrency write that fails with a conflict when the stored version
differs. Output: `{ version }`.)md",
     R"md(Advance a cursor monotonically: store the larger of the current value and `value`.
Numeric values compare as numbers, all others lexically, which orders ISO-8601
timestamps correctly. A cursor never moves backwards, so this is safe without
compare-and-set. Output: `{ version, value }`.)md",
     "Delete a key. Output: `{ deleted }`.",
     R"md(Check an id against a bounded dedupe set and add it: returns whether the id was new
(not seen before). Output: `{ was_new }`.)md"}};

}  // namespace corvane::config
