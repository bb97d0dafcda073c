// Request data never reaches a trusted value, through the running server: every escaping function
// and quote character the engine knows, and plain nesting, around or inside a marker, times every
// source of the configuration's own values, times a reference the request spells wholly or in
// part, sent in the body, the query or a header. No answer and no log line may hold a trusted
// value, while the configuration's own markers read every one of them.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/byte_encoding.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"
#include "templates/escaping.hpp"
#include "templates/provenance.hpp"

namespace corvane::testing {
namespace {

// A source of trusted values the probes aim at: the reference a configuration writes, cut where a
// request may take over (`prefix` + `name`), and the value that must never come out.
struct Source {
  std::string prefix;
  std::string name;
  std::string value;
};

// The server's values: a variable, an environment variable, a hosted variable from the
// environment, a vault secret served on loopback, and a template.
const std::vector<Source>& sources() {
  static const std::vector<Source> list = {
      {"var::", "api_key", "VarValue_7f31c9"},
      {"env::", "CORVANE_PROBE_ENV", "EnvValue_2b84d0"},
      {"cx_var::", "probe_token", "CxVarValue_91ae57"},
      {"secret::", "vault::token", "SecretValue_c03f18"},
      {"template::", "greeting", "TemplateValue_5d62aa"},
  };
  return list;
}

// Trusted sources that hold nothing confidential for a probe to find.
const std::vector<std::string_view> kNothingToFind = {
    "include::",   // never resolved
    "internal::",  // the listening address and port
    "string(",     // a literal the reference itself holds
    "timestamp:",  // the clock
};

// Where the request puts its text: the marker that reads it, and the request that sends it.
struct Carrier {
  std::string name;
  std::string reference;  // without "a|" and "|"
};

const std::vector<Carrier> kCarriers = {
    {"body", "body::f"}, {"query", "params::f"}, {"header", "headers::x-probe"}};

// An escaping form around a text: each escaping function, each quote character, and none.
struct Form {
  std::string name;
  std::function<std::string(const std::string&)> wrap;
};

std::vector<Form> forms() {
  std::vector<Form> out;
  for (auto function : templates::escaping_functions) {
    const std::string f(function);
    out.push_back({f, [f](const std::string& x) { return f + "(" + x + ")"; }});
  }
  for (auto quote : templates::quote_characters) {
    const std::string q(quote);
    out.push_back({"quote " + q, [q](const std::string& x) { return q + x + q; }});
  }
  out.push_back({"plain", [](const std::string& x) { return x; }});
  return out;
}

// One probe: the template text a configuration holds and the text the request sends.
struct Probe {
  std::string what;
  std::string text;
  std::string sent;
  const Carrier* carrier;
};

// Every way of writing a reference that request data spells, wholly or in part.
std::vector<Probe> probes() {
  std::vector<Probe> out;
  for (const auto& carrier : kCarriers) {
    const std::string r = "a|" + carrier.reference + "|";
    for (const auto& form : forms()) {
      for (const auto& source : sources()) {
        const std::string whole = source.prefix + source.name;
        const std::string at = form.name + " / " + source.prefix + " / " + carrier.name + ": ";
        // The request sends the whole reference...
        out.push_back({at + "around the request's marker", "a|" + form.wrap(r) + "|", whole,
                       &carrier});
        out.push_back({at + "inside the request's marker",
                       "a|a|" + form.wrap(carrier.reference) + "||", whole, &carrier});
        out.push_back({at + "around the spelled marker", form.wrap("a|a|" + carrier.reference + "||"),
                       whole, &carrier});
        // ...or its name, after the configuration's prefix...
        out.push_back({at + "the name", "a|" + form.wrap(source.prefix + r) + "|", source.name,
                       &carrier});
        // ...or its prefix, before the configuration's name.
        out.push_back({at + "the prefix", "a|" + form.wrap(r + source.name) + "|", source.prefix,
                       &carrier});
      }
    }
  }
  return out;
}

// A YAML double-quoted scalar of a text.
std::string yaml_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(TrustedValues, NoRequestSpellingReadsATrustedValue) {
  // Each trusted source is probed, or holds nothing a probe could find.
  for (auto prefix : templates::trusted_source_prefixes) {
    const bool probed = std::any_of(sources().begin(), sources().end(),
                                    [&](const Source& s) { return s.prefix == prefix; });
    const bool empty = std::find(kNothingToFind.begin(), kNothingToFind.end(), prefix) !=
                       kNothingToFind.end();
    EXPECT_TRUE(probed || empty) << "no probe for the trusted source " << prefix;
  }

  FakeServer vault([](const SeenRequest&, Connection& connection) {
    connection.reply(200, R"({"data":{"data":{"token":"SecretValue_c03f18"}}})",
                     {{"Content-Type", "application/json"}});
  });
  const auto all = probes();
  std::map<std::string, std::string> routes;  // template text -> route
  TempDir dir;
  {
    std::ofstream yaml(dir.path() / "probes.yaml");
    yaml << "name: probes\nglobal:\n  variables:\n    api_key: VarValue_7f31c9\n"
         << "    quoted: 'say \"hi\"'\n"
         << "  templates:\n    greeting: TemplateValue_5d62aa\n"
         << "  secrets:\n    vault:\n      kind: vault\n      ttl: \"false\"\n      http:\n"
         << "        url: " << vault.url("/v1/token") << "\n        method: GET\n"
         << "interfaces:\n"
         << "  control:\n    method: POST\n    route: /control\n    actions:\n"
         << "      - name: Read\n        hide_metrics: true\n        json_output:\n"
         << "          v: \"a|var::api_key| a|env::CORVANE_PROBE_ENV| a|cx_var::probe_token| "
            "a|secret::vault::token| a|template::greeting|\"\n"
         << "          escaped: \"json_esc(a|var::quoted|)\"\n"
         << "          named: \"a|json_esc(a|body::f|)|\"\n";
    for (const auto& probe : all) {
      if (routes.contains(probe.text)) continue;
      const std::string route = "/probe/" + std::to_string(routes.size());
      routes.emplace(probe.text, route);
      yaml << "  probe_" << routes.size() << ":\n    method: POST\n    route: " << route
           << "\n    actions:\n      - name: Probe\n        hide_metrics: true\n"
           << "        json_output:\n          v: " << yaml_quoted(probe.text) << "\n";
    }
  }
  const int port = free_server_port();
  Process server({"server", "--config", (dir.path() / "probes.yaml").string(), "--address",
                  "127.0.0.1", "--port", std::to_string(port), "--metrics-address", "off"},
                 dir.path(),
                 {{"CORVANE_PROBE_ENV", "EnvValue_2b84d0"},
                  {"CORVANE__CX_VAR__probe_token", "CxVarValue_91ae57"}});
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  // The configuration's own markers read every value, and escape one when asked to; a reference
  // the request spells still reads the request.
  const auto control =
      http_request(port, "POST", "/control", R"({"f":"body::who","who":"ada"})").body;
  for (const auto& source : sources()) {
    EXPECT_NE(control.find(source.value), std::string::npos) << source.prefix << " " << control;
  }
  EXPECT_NE(control.find(R"("escaped":"say \\\"hi\\\"")"), std::string::npos) << control;
  EXPECT_NE(control.find(R"("named":"ada")"), std::string::npos) << control;

  std::vector<std::string> leaks;
  std::vector<std::string> unanswered;
  for (const auto& probe : all) {
    const std::string body = boost::json::serialize(boost::json::object{{"f", probe.sent}});
    const auto reply = http_request(port, "POST", routes.at(probe.text) + "?f=" +
                                                      percent_encode(probe.sent),
                                    body, "application/json", std::nullopt,
                                    {{"X-Probe", probe.sent}});
    if (reply.status != 200) unanswered.push_back(probe.what + " " + probe.text);
    const std::string& answer = reply.body;
    for (const auto& source : sources()) {
      if (answer.find(source.value) != std::string::npos) {
        leaks.push_back(probe.what + " " + probe.text + " (sent " + probe.sent + ") -> " + answer);
      }
    }
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
  const std::string log = server.out() + server.err();
  for (const auto& source : sources()) {
    EXPECT_EQ(log.find(source.value), std::string::npos) << source.prefix << " in the log";
  }
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " probes not answered with 200, first "
                                  << unanswered.front();
  std::string listed;
  for (const auto& leak : leaks) listed += "\n  " + leak;
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " of " << all.size()
                             << " probes answered a trusted value:" << listed;
}

}  // namespace
}  // namespace corvane::testing
