/*
 * Checks how markers such as a|x| are found in a text, in a block of an action and in a whole
 * action. The tests build actions from short YAML texts through the configuration reader, then ask
 * the scan about one block or about the two flags of the action. The tables hold places that count
 * as well as places that don't, since a change in either direction alters which values get
 * resolved.
 */
#include "plan/markers.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"

namespace corvane::plan {
namespace {

// The text becomes one item of the action list of interface i, so it is written on a single line.
// The action is returned as a copy, because config ends with this call.
config::Action action_from(const std::string& yaml) {
  auto config = config::read_integration_config_yaml(
      "name: t\ninterfaces:\n  i:\n    actions:\n      - " + yaml + "\n");
  EXPECT_TRUE(config) << yaml << ": " << config.error();
  if (!config) return {};
  return config->interfaces.at("i")->actions[0];
}

TEST(Markers, TextRule) {
  // A marker is found where a, e or i stands directly before a bar; a closing bar isn't needed.
  // data| and media| count for that reason, as they end in a|. Capital A, o, x and an accented e
  // don't count, and neither does a bar in front of the letter.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},    {"a", false},     {"a|", true},     {"|a", false},  {"A|", false},
      {"o|", false},  {"x|", false},    {"data|", true},  {"media|", true}, {"a||", true},
      {"e|HOME|", true}, {"i|x|", true}, {"é|", false},   {"ü a|x", true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(has_interpolation_marker(text), expected) << text;
  }
}

TEST(Markers, BlocksLookOnlyAtResolvedValues) {
  using Probe = std::function<bool(const config::Action&)>;
  // Each probe follows an optional block without a check, so a case has to pair it with YAML that
  // contains that block.
  const Probe http = [](const config::Action& a) { return contains_marker(*a.http); };
  const Probe state = [](const config::Action& a) { return contains_marker(*a.state); };
  const Probe code = [](const config::Action& a) { return contains_marker(*a.code); };
  const Probe agent = [](const config::Action& a) { return contains_marker(*a.agent); };
  const Probe discover = [](const config::Action& a) { return contains_marker(*a.discover); };
  const Probe json = [](const config::Action& a) { return contains_marker(*a.json_output); };
  const Probe command = [](const config::Action& a) { return contains_marker(*a.command); };
  const Probe google = [](const config::Action& a) { return contains_marker(*a.google); };
  const Probe email = [](const config::Action& a) { return contains_marker(*a.email); };
  const Probe transform = [](const config::Action& a) {
    return contains_marker((*a.post_transforms)[0]);
  };
  struct Case {
    std::string yaml;
    Probe probe;
    bool expected;
  };
  // Keys of maps are skipped and their values searched, as the paired rows for headers, labels and
  // json_output show. The idempotency header name, the code text and the agent's schema are not
  // searched either. One list entry with a marker is enough, even behind entries without one. The
  // rename_attributes key is skipped by this scan, although post_transforms_need_interpolation
  // reports it for the same action below.
  const std::vector<Case> cases = {
      {"{name: A, json_output: {\"a|x|\": 1}}", json, false},
      {"{name: A, json_output: {k: \"a|x|\"}}", json, true},
      {"{name: A, json_output: [1, true, null]}", json, false},
      {"{name: A, json_output: [\"\", \"a|x|\"]}", json, true},
      {"{name: A, http: {url: u, headers: {\"a|x|\": v}}}", http, false},
      {"{name: A, http: {url: u, headers: {h: \"a|x|\"}}}", http, true},
      {"{name: A, http: {url: u, idempotency: {header: \"a|x|\"}}}", http, false},
      {"{name: A, http: {url: u, idempotency: {key: \"a|x|\"}}}", http, true},
      {"{name: A, http: {url: u, body: {\"a|x|\": 1}}}", http, false},
      {"{name: A, http: {url: u, pagination: {next_link_host: \"a|x|\"}}}", http, true},
      {"{name: A, http: {url: u, proxy_headers: [\"a|x|\"]}}", http, true},
      {"{name: A, http: {url: u, root_certificates: [c, \"a|x|\"]}}", http, true},
      {"{name: A, http: {url: \"a|x|\"}}", http, true},
      {"{name: A, code: \"return a|x|\"}", code, false},
      {"{name: A, agent: {url: u, model: m, schema: {type: \"a|x|\"}}}", agent, false},
      {"{name: A, agent: {url: u, model: m, system: \"a|x|\"}}", agent, true},
      {"{name: A, state: {set: {key: k, value: {\"a|x|\": 1}, expected_version: 3}}}", state,
       false},
      {"{name: A, state: {set: {key: k, value: {v: \"a|x|\"}}}}", state, true},
      {"{name: A, discover: {docker: {labels: {\"a|x|\": v}}}}", discover, false},
      {"{name: A, discover: {docker: {labels: {l: \"a|x|\"}}}}", discover, true},
      {"{name: A, discover: {port: 8080, static: [h]}}", discover, false},
      {"{name: A, discover: {port: \"a|x|\", static: [h]}}", discover, true},
      {"{name: A, discover: {dns: {name: n, exclude_self: \"a|x|\"}}}", discover, true},
      {"{name: A, input: a|body|, post_transforms: [{rename_attributes: {\"a|x|\": y}}]}",
       transform, false},
      {"{name: A, state: {seen: {key: k, id: i, ttl: \"a|x|\"}}}", state, true},
      {"{name: A, discover: {kubernetes: {namespace: n, ready_only: true}}}", discover, false},
      {"{name: A, command: {run: ls, parse: {matches: [{keys: []}, {keys: [], regex: \"a|x|\"}]}}}",
       command, true},
      {"{name: A, command: {run: ls, parse: {matches: [{keys: [k]}]}}}", command, false},
      {"{name: A, google: {create_token: {scopes: [s, \"a|x|\"], use_id_token: true}}}", google,
       true},
      {"{name: A, email: {from: f, to: t, subject: s, attachments: [{filename: f, content: "
       "\"a|x|\"}]}}",
       email, true},
      {"{name: A, email: {from: f, to: t, subject: s, "
       "smtp: {user: u, pass: p, server: h, port: 25}}}",
       email, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.probe(action_from(c.yaml)), c.expected) << c.yaml;
}

TEST(Markers, ActionFlags) {
  struct Case {
    std::string yaml;
    bool needs;
    bool post_transforms;
  };
  // The input text, the lookup name and nested actions don't count for the first flag, while a
  // timeout or the message of a pre_log does. The second flag covers the post_transforms alone,
  // and there keys count too: a|x| in a rename and e|x| inside an added attribute both set it.
  const std::vector<Case> cases = {
      {"{name: A, input: a|body|}", false, false},
      {"{name: A, input: a|body|, post_transforms: []}", false, false},
      {"{name: A, input: a|body|, post_transforms: [{rename_attributes: {\"a|x|\": y}}]}", false,
       true},
      {"{name: A, input: a|body|, post_transforms: [{add_attribute: {k: {\"e|x|\": 1}}}]}", false,
       true},
      {"{name: A, input: a|body|, post_transforms: [{remove_attributes: [data]}]}", false, false},
      {"{name: A, lookup: a|B|, actions: [{name: I, http: {url: \"a|x|\"}}]}", false, false},
      {"{name: A, http: {url: \"https://a|env::H|\"}}", true, false},
      {"{name: A, timeout: \"i|x|\", input: a|body|}", true, false},
      {"{name: A, pre_log: [{msg: \"a|x|\", level: info}]}", true, false},
  };
  for (const auto& c : cases) {
    const auto action = action_from(c.yaml);
    EXPECT_EQ(action_needs_interpolation(action), c.needs) << c.yaml;
    EXPECT_EQ(post_transforms_need_interpolation(action), c.post_transforms) << c.yaml;
  }
}

TEST(Markers, FlagsNotComputedCountAsSet) {
  // A new action has no computed flags, and both accessors then answer true. Taking a missing flag
  // for false would leave markers unresolved in an action that the pass hasn't reached.
  config::Action action;
  EXPECT_TRUE(needs_interpolation(action));
  EXPECT_TRUE(post_transforms_need_interpolation_flag(action));
  action.needs_interpolation = false;
  action.post_transforms_need_interpolation = false;
  EXPECT_FALSE(needs_interpolation(action));
  EXPECT_FALSE(post_transforms_need_interpolation_flag(action));
}

TEST(Markers, DocsModeName) {
  EXPECT_EQ(docs_mode_name(config::InterfaceOutput::Http), "http");
  EXPECT_EQ(docs_mode_name(config::InterfaceOutput::Cli), "cli");
  EXPECT_EQ(docs_mode_name(config::InterfaceOutput::None), "none");
  // An output that isn't given has the same name as the explicit None.
  EXPECT_EQ(docs_mode_name(std::nullopt), "none");
}

}  // namespace
}  // namespace corvane::plan
