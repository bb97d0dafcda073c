// Where a failure inside connector settings is reported: the YAML text message with its node path
// and position, the tracked key path the configuration loader shows, and the JSON text position.

#include <gtest/gtest.h>

#include "config/reading/path_tracking.hpp"
#include "config/types/action.hpp"
#include "readers_connectors_support.hpp"

namespace corvane::config {
namespace {

// Checks that a failed read says where it failed, for YAML text, a JSON value tree and JSON text.
// The YAML helper turns a text into events, walks them with a cursor and reads an action list
// through read_tracked, then packs the message and the key path into one result for the table
// loop. The JSON value test does the same for a single action, and the JSON text test reads
// without the tracker and compares messages alone. Line and column numbers in the expected texts
// count from 1, list indexes from 0.
struct Failure {
  // Holds the literal "read" when the input was accepted, so a row that should have failed shows
  // up as a message mismatch.
  std::string message;
  // Empty when there is no path to report: the text did not parse, the read succeeded, or the
  // error came without one.
  std::string path;
};

// Reads a list of actions from YAML text with the path tracker, as the configuration loader does.
Failure tracked_yaml_failure(std::string_view text) {
  auto doc = yaml::read_events(text);
  // A text that cannot be turned into events fails before any action is read, so there is no key
  // path yet. The "YAML: " prefix keeps this case apart from a reading error.
  if (!doc) return {"YAML: " + doc.error().text(), ""};
  yaml::Cursor cursor(*doc, {});
  YamlEventsDeserializer d(cursor);
  ActionList actions;
  // The lambda reads from `td`, the deserializer that read_tracked hands it, and not from `d`.
  // Reading from `d` directly would bypass the recording of keys and indexes.
  auto st = read_tracked(d, actions,
           [](Deserializer& td, ActionList& a) { return read_value(td, a); });
  if (st) return {"read", ""};
  return {st.error().message, st.error().path.value_or("")};
}

TEST(ConnectorErrorLocations, YamlTextMessagesAndTrackedPaths) {
  struct Row {
    const char* yaml;
    const char* message;
    const char* path;
  };
  // The path inside a message and the tracked path may differ: for the unknown key the message
  // stops at only_new, while the tracked path ends in `Key`. A position points at the offending
  // value, as in the first row, where six spaces and "port: " put x in column 13. A missing field
  // has no value to point at, so the first key of its mapping is given.
  const Row rows[] = {
      {"- email:\n    from: a\n    smtp:\n      port: x\n",
       R"([0].email.smtp.port: invalid type: string "x", expected u16 at line 4 column 13)",
       "[0].email.smtp.port"},
      {"- state:\n    seen:\n      key: k\n      id: i\n      ttl: [x]\n",
       "[0].state.seen.ttl: invalid type: sequence, expected a string at line 5 column 12",
       "[0].state.seen.ttl"},
      // The tag naming the operation is a segment of the tracked path as the key naming it is.
      {"- state: !seen\n    key: k\n    id: i\n    ttl: [x]\n",
       "[0].state.ttl: invalid type: sequence, expected a string at line 4 column 10",
       "[0].state.seen.ttl"},
      {"- state:\n    seen:\n      key: k\n", "[0].state.seen: missing field `id` at line 3 column "
                                              "7",
       "[0].state.seen"},
      {"- state:\n    set:\n      key: k\n      value: 1\n      expected_version: x\n",
       R"([0].state.set.expected_version: invalid type: string "x", expected i64 at line 5 column )"
       R"(25)",
       "[0].state.set.expected_version"},
      {"- state:\n    fetch: {key: k}\n",
       "[0].state: unknown variant `fetch`, expected one of `get`, `set`, `advance`, `delete`, "
       "`seen` "
       "at line 2 column 5",
       "[0].state"},
      // Untagged values fail as a whole, at their value: the path ends at the field's key, with no
      // index.
      {"- discover:\n    static: [a, 5]\n",
       "[0].discover.static: data did not match any variant of untagged enum Raw at line 2 "
       "column 13",
       "[0].discover.static"},
      {"- discover:\n    port: -1\n",
       "[0].discover.port: data did not match any variant of untagged enum DiscoverPort at line 2 "
       "column 11",
       "[0].discover.port"},
      {"- command: {run: x, expect_exit: [1, 1.5]}\n",
       "[0].command.expect_exit: data did not match any variant of untagged enum ExitExpectation "
       "at line 1 column 34",
       "[0].command.expect_exit"},
      {"- code: {source: s, timeout: 5}\n",
       "[0].code: data did not match any variant of untagged enum CodeAction at line 1 column 9",
       "[0].code"},
      {"- agent:\n    url: u\n    model: m\n    mcp:\n    - url: x\n    - only: [a]\n",
       "[0].agent.mcp[1]: missing field `url` at line 6 column 7", "[0].agent.mcp[1]"},
      {"- only_new: {key: k, Key: k}\n",
       "[0].only_new: unknown field `Key`, expected one of `id`, `key`, `namespace`, `ttl`, "
       "`skip_when_empty` at line 1 column 22",
       "[0].only_new.Key"},
      {"- emit_metric:\n    name: a\n    name: b\n",
       R"([0].emit_metric: duplicate entry with key "name" at line 2 column 5)", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.yaml);
    Failure f = tracked_yaml_failure(r.yaml);
    EXPECT_EQ(f.message, r.message);
    // An empty expected path skips this check instead of demanding an empty path; the repeated
    // `name` row uses that and compares its message only.
    if (*r.path) {
      EXPECT_EQ(f.path, r.path);
    }
  }
}

// A JSON value tree read with the tracker records the same paths, and adds nothing to the message.
TEST(ConnectorErrorLocations, TrackedJsonValuePaths) {
  struct Row {
    const char* json;
    const char* message;
    const char* path;
  };
  // The root here is one action and not a list, so the paths start with the key and have no
  // leading index. A sequence of the wrong length fails as a whole and its path stops at
  // `state.get`; a wrong value inside an attachment is followed down to its index and key.
  const Row rows[] = {
      {R"({"state": {"seen": {"key": "k", "id": "i", "ttl": 7}}})",
       "invalid type: integer `7`, expected a string", "state.seen.ttl"},
      {R"({"state": {"get": ["k"]}})", "invalid length 1, expected struct StateGet with 3 elements",
       "state.get"},
      {R"({"discover": {"static": ["a", 1]}})",
       "data did not match any variant of untagged enum Raw", "discover.static"},
      {R"({"email": {"from": "a", "to": "b", "subject": "s", "attachments": [{"filename": 1}]}})",
       "invalid type: integer `1`, expected a string", "email.attachments[0].filename"},
  };
  for (const auto& r : rows) {
    boost::json::value doc = boost::json::parse(r.json);
    JsonValueDeserializer source(doc);
    Action action;
    auto st = read_tracked(source, action,
                           [](Deserializer& d, Action& a) { return read_value(d, a); });
    // Must stop the test, since error() may not be called on a result that holds no error.
    ASSERT_FALSE(st) << r.json;
    EXPECT_EQ(st.error().message, r.message) << r.json;
    // The path is optional, and comparing it directly makes an absent path fail the row as well.
    EXPECT_EQ(st.error().path, r.path) << r.json;
  }
}

TEST(ConnectorErrorLocations, JsonTextPositions) {
  struct Row {
    const char* json;
    const char* message;
  };
  // Positions are where the reader stood when it noticed the problem. A wrong scalar is reported
  // at itself, column 27 for the 5. A missing field, a short sequence and a failed untagged value
  // are known only at their end, so the column is that of the closing brace or bracket: in the
  // `static` row the 1 is in column 27, but 28 is reported.
  const Row rows[] = {
      {R"([{"emit_metric": {"name": 5}}])", "invalid type: integer `5`, expected a string at line "
                                            "1 column 27"},
      {R"([{"state": {"get": {"key": "k"}, "x": 1}}])", "expected value at line 1 column 31"},
      {R"([{"discover": {"static": [1]}}])",
       "data did not match any variant of untagged enum Raw at line 1 column 28"},
      {"[{\"sftp\":\n {\"host\": \"h\"}}]", "missing field `user` at line 2 column 14"},
      {R"([{"wait_for_callback": ["t"]}])",
       "invalid length 1, expected struct WaitForCallback with 2 elements at line 1 column 28"},
  };
  for (const auto& r : rows) {
    ActionList actions;
    auto st = read_json_text(r.json, actions);
    ASSERT_FALSE(st) << r.json;
    EXPECT_EQ(st.error().message, r.message) << r.json;
  }
}

}  // namespace
}  // namespace corvane::config
