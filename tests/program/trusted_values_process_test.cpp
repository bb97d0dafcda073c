// Request data never reaches a trusted value, through the running server: every escaping function
// and quote character the engine knows, and plain nesting, around or inside a marker, times every
// source of the configuration's own values and every form that runs something (jq filters, steps,
// functions), times a reference the request spells wholly or in part, sent in the body, the query
// or a header. No answer and no log line may hold a trusted value or what a program gives, while
// the configuration's own markers read every value and run every program. A reference the request
// spells costs no more than a path lookup, however heavy the program it spells, and run data keeps
// every character it sent.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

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

// Forms that run something over run data, cut the same way: a jq filter as the sub-path of every
// reader of request data and of an action's result, pipeline steps (one of them resolving a
// template of its own) and an escaping function; `value` is what running one gives. A reference
// that request data took part in spelling names a value by its path, so none of them runs.
const std::vector<Source>& programs() {
  static const std::vector<Source> list = [] {
    std::vector<Source> out;
    for (std::string reader : {"body", "params", "headers", "request", "ip", "Seed"}) {
      out.push_back({reader + "::jq::", "\"Program\" + \"Ran_" + reader + "\"",
                     "ProgramRan_" + reader});
    }
    out.push_back({"Seed::word -> ", "upper", "PROGRAM_STEP_9C1"});
    out.push_back({"Seed::word -> ", "suffix('_suffixed')", "program_step_9c1_suffixed"});
    out.push_back({"Seed::doc -> ", "path(k)", "ProgramPath_4e7"});
    // As the answer's JSON writes it.
    out.push_back({"double_quote(", "Seed::word)", R"(\"program_step_9c1\")"});
    return out;
  }();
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
  std::vector<Source> targets = sources();
  targets.insert(targets.end(), programs().begin(), programs().end());
  for (const auto& carrier : kCarriers) {
    const std::string r = "a|" + carrier.reference + "|";
    for (const auto& form : forms()) {
      for (const auto& source : targets) {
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

// The action whose result the programs read; its own data stays out of the answer.
constexpr const char* kSeed =
    "      - name: Seed\n        hide_metrics: true\n        hide_data_on_success: true\n"
    "        json_output:\n          word: program_step_9c1\n"
    "          doc: {k: ProgramPath_4e7}\n";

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
         << "  control:\n    method: POST\n    route: /control\n    actions:\n" << kSeed
         << "      - name: Read\n        hide_metrics: true\n        run_when_succeeded: [Seed]\n"
         << "        json_output:\n"
         << "          v: \"a|var::api_key| a|env::CORVANE_PROBE_ENV| a|cx_var::probe_token| "
            "a|secret::vault::token| a|template::greeting|\"\n"
         << "          escaped: \"json_esc(a|var::quoted|)\"\n"
         << "          named: \"a|json_esc(a|body::f|)|\"\n";
    std::string run;
    for (const auto& program : programs()) run += "a|" + program.prefix + program.name + "| ";
    yaml << "          ran: " << yaml_quoted(run) << "\n";
    for (const auto& probe : all) {
      if (routes.contains(probe.text)) continue;
      const std::string route = "/probe/" + std::to_string(routes.size());
      routes.emplace(probe.text, route);
      yaml << "  probe_" << routes.size() << ":\n    method: POST\n    route: " << route
           << "\n    actions:\n" << kSeed << "      - name: Probe\n        hide_metrics: true\n"
           << "        run_when_succeeded: [Seed]\n"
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
  for (const auto& program : programs()) {
    EXPECT_NE(control.find(program.value), std::string::npos) << program.prefix << " " << control;
  }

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
    for (const auto* list : {&sources(), &programs()}) {
      for (const auto& source : *list) {
        if (answer.find(source.value) != std::string::npos) {
          leaks.push_back(probe.what + " " + probe.text + " (sent " + probe.sent + ") -> " +
                          answer);
        }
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
                             << " probes answered a trusted value or ran a program:" << listed;
}

// `corvane server` over one route, POST /pick, whose action Pick answers `outputs` (the members
// of its `json_output`, as YAML lines indented by ten blanks).
struct PickServer {
  explicit PickServer(const std::string& outputs, const std::string& global = "") {
    std::ofstream(dir.path() / "pick.yaml")
        << "name: pick\n" << global << "interfaces:\n  pick:\n    method: POST\n"
        << "    route: /pick\n    actions:\n      - name: Pick\n        hide_metrics: true\n"
        << "        json_output:\n" << outputs;
    port = free_server_port();
    server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config", (dir.path() / "pick.yaml").string(),
                                 "--address", "127.0.0.1", "--port", std::to_string(port),
                                 "--metrics-address", "off"},
        dir.path());
  }
  // The answer's data of the action Pick.
  boost::json::value picked(const boost::json::object& body) {
    auto answer = http_request(port, "POST", "/pick", boost::json::serialize(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto parsed = boost::json::parse(answer.body);
    return parsed.at("data").at("Pick").at("data");
  }
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> server;
};

// A program that, run, takes seconds and hundreds of megabytes: spelled by the request, wholly or
// only its filter, plainly or inside an escaping function, it is a path into the request and costs
// no more. The server's processor time and resident memory stay flat over several such requests.
TEST(TrustedValues, RequestSpelledProgramsCostAPathLookup) {
  PickServer pick(R"(          whole: a|a|body::field||
          escaped: a|json_esc(a|body::field|)|
          filter: a|body::jq::a|body::filter||
          named: a|a|body::name||
)");
  ASSERT_TRUE(wait_until_live(*pick.server, pick.port)) << pick.server->err();
  const std::string heavy = R"(reduce range(40) as $i ("a"; gsub("a";"aa")) | length)";
  const boost::json::object body{
      {"field", "body::jq::" + heavy}, {"filter", heavy}, {"name", "body::who"}, {"who", "ada"}};
  const pid_t pid = pick.server->pid();
  const long ticks_before = cpu_ticks(pid);
  const long resident_before_kb = status_kb(pid, "VmRSS");
  ASSERT_GT(resident_before_kb, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pick.picked(body),
              boost::json::parse(R"({"whole":null,"escaped":null,"filter":null,"named":"ada"})"));
  }
  const long cpu_spent_ms = (cpu_ticks(pid) - ticks_before) * 1000 / ::sysconf(_SC_CLK_TCK);
  const long peak_kb = status_kb(pid, "VmHWM");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's red zones and its quarantine of freed blocks keep more memory resident.
  constexpr long kResidentAllowanceKb = 200 * 1024;
#else
  constexpr long kResidentAllowanceKb = 100 * 1024;
#endif
  // A few milliseconds on a quiet machine, several times that sanitized; the program itself,
  // run, took seconds for each of the nine references.
  EXPECT_LT(cpu_spent_ms, 2000) << "milliseconds of processor time for three requests";
  EXPECT_LT(peak_kb - resident_before_kb, kResidentAllowanceKb)
      << "resident before " << resident_before_kb << " kB, peak " << peak_kb << " kB";
  pick.server->signal(SIGINT);
  EXPECT_EQ(pick.server->wait(), 0) << pick.server->err();
}

// Request data keeps every character it sent through a template, the private-use characters the
// engine uses for itself among them; only U+E010 and U+E011 are dropped.
TEST(TrustedValues, RequestDataKeepsEveryCharacterItSent) {
  PickServer pick(R"(          text: "<a|body::x|>"
          upper: a|body::x -> upper|
          escaped: json_esc(a|body::x|)
          spelled: a|a|body::f||
)",
                  "global:\n  variables:\n    api_key: VarValue_7f31c9\n");
  ASSERT_TRUE(wait_until_live(*pick.server, pick.port)) << pick.server->err();
  struct Case {
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {"xa\uE001y", "xa\uE001y"},
      {"xa\uE002y", "xa\uE002y"},
      {"a\uE001var::api_key\uE001 \uE012\uE001", "a\uE001var::api_key\uE001 \uE012\uE001"},
      {"\uE000\uE003\uE0FF\uF8FF", "\uE000\uE003\uE0FF\uF8FF"},
      {"p\uE010q\uE011r", "pqr"},
  };
  for (const auto& c : cases) {
    const auto data = pick.picked({{"x", c.sent}, {"f", "body::x"}});
    std::string upper = c.kept;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const boost::json::value expected{{"text", "<" + c.kept + ">"},
                                      {"upper", upper},
                                      {"escaped", c.kept},
                                      {"spelled", c.kept}};
    EXPECT_EQ(data, expected) << boost::json::serialize(data);
    EXPECT_EQ(boost::json::serialize(data).find("VarValue_7f31c9"), std::string::npos);
  }
  pick.server->signal(SIGINT);
  EXPECT_EQ(pick.server->wait(), 0) << pick.server->err();
}

}  // namespace
}  // namespace corvane::testing
