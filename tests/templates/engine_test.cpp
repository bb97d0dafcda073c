#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "config/resolution/marked_slots.hpp"
#include "templates/engine.hpp"
#include "templates/entry_points.hpp"
#include "templates/escaping.hpp"
#include "run_sync.hpp"

namespace {

using namespace corvane::templates;
using corvane::templates::testing::run_sync;
using boost::json::parse;

// Trusted values by name, run data for the rest, "fail::" names fail with their rest; asks are
// counted per reference.
class FakeSources : public ReferenceSources {
 public:
  std::map<std::string, std::string> values;
  mutable std::map<std::string, int> asks;
  mutable int uuid_count = 0;

  Resolution<std::string> resolve_variable(std::string reference,
                                           const InterpolationContext& context) const override {
    ++asks[reference];
    if (reference == "uuid") co_return "id-" + std::to_string(++uuid_count);
    if (reference.starts_with("fail::")) {
      co_return std::unexpected(Messages{reference.substr(6)});
    }
    if (auto it = values.find(reference); it != values.end()) co_return it->second;
    co_return resolve_run_reference(reference, context);
  }
};

struct Engine : ::testing::Test {
  FakeSources sources;
  InterpolationContext context;
  void SetUp() override {
    InputData input;
    input.body = parse(R"({"note":"x a|var::greeting| y","text":"say \"hi\"\n"})");
    context.input = std::make_shared<InputData>(std::move(input));
    auto results = std::make_shared<ActionResults>();
    results->push_back({std::make_shared<const std::string>("FetchUser"),
                        std::make_shared<const boost::json::value>(
                            parse(R"({"email":"u@x","count":42,"profile":{"a":1},
                                      "note":"[1, 2]","list":"[1,2]"})")),
                        true});
    context.results = results;
    context.sources = &sources;
    sources.values["var::greeting"] = "hello";
    sources.values["var::note"] = "x a|var::greeting| y";
    sources.values["json_esc(var::note)"] = "x a|var::greeting| y";  // escaped by the sources
    sources.values["var::loop"] = "a|var::loop|";
    sources.values["var::x"] = "a|var::x|";
    sources.values["var::source"] = "FetchUser";
  }
  std::string eval(std::string_view text) {
    auto out = run_sync(evaluate_template(std::string(text), context));
    if (!out) {
      std::string joined = "!";
      for (const auto& m : out.error()) joined += m + ";";
      return joined;
    }
    return *out;
  }
};

TEST_F(Engine, SubstitutionAndProtection) {
  struct Case { const char* text; const char* out; };
  const Case cases[] = {
      {"no markers", "no markers"},
      {"a|FetchUser::email| and a|FetchUser::email|", "u@x and u@x"},
      {"a|body::note|", "x a|var::greeting| y"},
      {"a|var::note|", "x hello y"},
      // Asked for escaped into JSON text, a variable's value is data: its marker stays text.
      {R"({"n":"a|json_esc(var::note)|"})", R"({"n":"x a|var::greeting| y"})"},
      {"json_esc(a|body::text|)", "say \\\"hi\\\"\\n"},
      {"json_esc( a|FetchUser::email| )", "json_esc( u@x )"},
      {"a|x::y|", "null"},
      {"a|x::y -> default('z')|", "z"},
      {"a|FetchUser::count -> to_number|", "42"},
      {"a|x -> nosuchfilter|", "!Failed to parse interpolation: Unknown filter: nosuchfilter;"},
      {"a|x -> upcase|", "!Failed to parse interpolation: Unknown filter: upcase;"},
      {"a|fail::one| a|fail::two|", "!one;two;"},
      {"a|var::loop|", "a|var::loop|"},
      {"a|v -> default('x\\|y')|", "x|y"},
      {"a|a|var::source|::email|", "u@x"},
      {"  input: a|Lookup::x|", "  input: a|Lookup::x|"},
      {"input: ab a|FetchUser::email|", "input: ab u@x"},
      {"a|FetchUser::email -> raw| a|FetchUser::count|", "u@x 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.out) << c.text;
}

TEST_F(Engine, ResolvesRepeatedMarkerOnce) {
  EXPECT_EQ(eval("a|var::greeting|a|var::greeting|-a|var::greeting|"), "hellohello-hello");
  EXPECT_EQ(sources.asks["var::greeting"], 1);
}

TEST_F(Engine, UuidPerOccurrence) {
  EXPECT_EQ(eval("a|uuid| a|uuid|"), "id-1 id-2");
}

TEST_F(Engine, Limits) {
  EXPECT_EQ(run_sync(interpolate_template("x", context, 5001)).error(),
            Messages{"Maximum interpolation depth exceeded"});
  EXPECT_EQ(*run_sync(interpolate_template("x", context, 5000)), "x");
  EXPECT_EQ(eval("a|a|var::x||"), "!Maximum interpolation iterations exceeded;");
}

// Templates whose text holds markers of further templates multiply: ten markers of the level
// below on each level, five levels deep, would build 6.4 MB out of 64 bytes in 111,111 markers.
// The resolution stops at its step budget at once, with a message that names the setting.
TEST_F(Engine, NestedTemplatesStopAtTheResolutionBudget) {
  sources.values["template::t0"] = std::string(64, 'x');
  for (int level = 1; level <= 5; ++level) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "a|template::t" + std::to_string(level - 1) + "|";
    sources.values["template::t" + std::to_string(level)] = text;
  }
  EXPECT_EQ(eval("a|template::t5|"),
            "!template resolution went past its budget of 100000 steps (markers and filter steps, "
            "nesting included; CORVANE__TEMPLATE_MAX_STEPS);");
  // Four levels (11,111 markers, 640 kB) stay within it.
  EXPECT_EQ(eval("a|template::t4|"), std::string(640'000, 'x'));
}

// One budget pays for the whole resolution: nested markers, filter steps and `path` arguments
// count against the same steps, and every text built against the same bytes.
TEST_F(Engine, OneBudgetAcrossTheNesting) {
  sources.values["var::doc"] = R"({"k":{"j":"found"}})";
  sources.values["var::where"] = "k.j";
  sources.values["var::list"] = "[1,2,3,4,5,6,7,8,9,10]";
  const auto steps = [](int n) {
    return "!template resolution went past its budget of " + std::to_string(n) +
           " steps (markers and filter steps, nesting included; CORVANE__TEMPLATE_MAX_STEPS);";
  };
  const auto bytes = [](int n) {
    return "!template resolution went past its budget of " + std::to_string(n) +
           " bytes of text built (nesting included; CORVANE__TEMPLATE_MAX_BYTES);";
  };
  struct Case {
    ResolutionLimits limits;
    const char* text;
    std::string out;
  };
  const Case cases[] = {
      // The outer marker, the inner one, then the outer marker as rewritten: three steps.
      {{3, 1000}, "a|a|var::source|::email|", "u@x"},
      {{2, 1000}, "a|a|var::source|::email|", steps(2)},
      // A marker and its two filter steps.
      {{3, 1000}, "a|var::greeting -> upper -> lower|", "hello"},
      {{2, 1000}, "a|var::greeting -> upper -> lower|", steps(2)},
      // The path argument is a resolution of its own inside this one.
      {{3, 1000}, "a|var::doc -> path(a|var::where|)|", "found"},
      {{2, 1000}, "a|var::doc -> path(a|var::where|)|", steps(2)},
      // "hello a|var::source|" is built, then "hello FetchUser": 35 bytes.
      {{100, 35}, "a|var::greeting| a|var::source|", "hello FetchUser"},
      {{100, 34}, "a|var::greeting| a|var::source|", bytes(34)},
      // What each step gives counts too: "HELLO", "hello", then the text "hello".
      {{100, 15}, "a|var::greeting -> upper -> lower|", "hello"},
      {{100, 14}, "a|var::greeting -> upper -> lower|", bytes(14)},
      // Steps that multiply their text stop as they build: 101 and 130 bytes.
      {{100, 250}, "a|var::list -> join('----------')|",
       "1----------2----------3----------4----------5----------6----------7----------8----------9"
       "----------10"},
      {{100, 60}, "a|var::list -> join('----------')|", bytes(60)},
      {{100, 60}, "a|var::list -> map('$item$item$item$item$item$item$item$item$item$item')|",
       bytes(60)},
  };
  for (const auto& c : cases) {
    ResolutionBudget budget(c.limits);
    context.budget = &budget;
    EXPECT_EQ(eval(c.text), c.out) << c.text << " " << c.limits.steps << "/" << c.limits.bytes;
  }
  context.budget = nullptr;
}

// A marker listed several times in one pass is worked out once; what the others give is the same
// as if each had been worked out again.
TEST_F(Engine, RepeatedMarkersOfOnePass) {
  struct Case { const char* text; const char* out; };
  const Case cases[] = {
      {"a|x -> nope| a|x -> nope|",
       "!Failed to parse interpolation: Unknown filter: nope;"
       "Failed to parse interpolation: Unknown filter: nope;"},
      {"a|fail::no| a|fail::no| a|var::greeting|", "!no;no;"},
      {"a|a|var::source|::email| a|a|var::source|::email|", "u@x u@x"},
      {"a|uuid| a|uuid| a|uuid|", "id-1 id-2 id-3"},
  };
  for (const auto& c : cases) {
    sources.uuid_count = 0;
    EXPECT_EQ(eval(c.text), c.out) << c.text;
  }
  EXPECT_EQ(sources.asks["fail::no"], 1);
}

TEST_F(Engine, DataOpenersReturnAfterRaw) {
  auto results = std::make_shared<ActionResults>(*context.results);
  results->push_back({std::make_shared<const std::string>("Raw"),
                      std::make_shared<const boost::json::value>("keep a|x| here"), true});
  context.results = results;
  EXPECT_EQ(eval("a|Raw|"), "keep a|x| here");
  EXPECT_EQ(eval("a|var::note -> raw|"), "x a|var::greeting| y");
}

TEST_F(Engine, JsonFields) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {R"("a|FetchUser::profile|")", R"({"a":1})"},
      {R"("a|FetchUser::count|")", "42"},
      {R"("a|FetchUser::count -> to_string|")", R"("42")"},
      {R"("a|FetchUser::count -> default(0)|")", "42"},
      {R"("Order a|FetchUser::count| shipped")", R"("Order 42 shipped")"},
      {R"("a|NoSuchAction|")", "null"},
      {R"("e|HOME|")", R"("e|HOME|")"},
      {R"("a|FetchUser::note -> upper|")", R"("[1, 2]")"},
      {R"("a|FetchUser::list -> upper|")", "[1,2]"},
      {R"({"a|x|":["a|FetchUser::count|",true]})", R"({"a|x|":[42,true]})"},
  };
  for (const auto& c : cases) {
    auto field = parse(c.in);
    ASSERT_TRUE(run_sync(interpolate_json_field(field, context))) << c.in;
    EXPECT_EQ(field, parse(c.out)) << c.in;
  }
}

TEST_F(Engine, FailingJsonFieldStopsTheWalk) {
  auto field = parse(R"(["a|FetchUser::count|","a|fail::bad|","a|FetchUser::count|"])");
  EXPECT_EQ(run_sync(interpolate_json_field(field, context)).error(), Messages{"bad"});
  EXPECT_EQ(field, parse(R"([42,"","a|FetchUser::count|"])"));
}

TEST_F(Engine, StringFields) {
  std::string field = "a|FetchUser::count|";
  ASSERT_TRUE(run_sync(interpolate_string_field(field, context)));
  EXPECT_EQ(field, "42");
  field = "a|fail::bad|";
  EXPECT_EQ(run_sync(interpolate_string_field(field, context)).error(), Messages{"bad"});
  EXPECT_EQ(field, "");
}

TEST_F(Engine, ResolveReferences) {
  EXPECT_EQ(*resolve_references("a|body::note", context), parse(R"("x a|var::greeting| y")"));
  EXPECT_EQ(resolve_references("b|body|", context).error(), "unable to get value for: b|body|");
  EXPECT_EQ(*resolve_references("a|json_esc(FetchUser::count)|", context), parse("42"));
}

// Stands in for the text filters: url_decode turns "%7C" into "|".
struct DecodingFilters : ExtraFilters {
  std::expected<TemplateValue, Messages> apply(const Filter& f,
                                               const TemplateValue& v) const override {
    if (f.name != "decode_uri_component") return std::unexpected(Messages{f.name + ": absent"});
    std::string text = value_text(v);
    for (auto at = text.find("%7C"); at != std::string::npos; at = text.find("%7C")) {
      text.replace(at, 3, "|");
    }
    return TemplateValue{text};
  }
};

TEST_F(Engine, RequestDataNeverBecomesAMarker) {
  DecodingFilters decoding;
  context.filters = &decoding;
  InputData input;
  input.body = parse(R"({"enc":"a%7Cvar::greeting%7C","upper":"A|VAR::GREETING|",
                         "plain":"a|var::greeting|"})");
  context.input = std::make_shared<InputData>(std::move(input));
  sources.values["state::cursor"] = "a|var::greeting|";
  sources.values["secret::KEY"] = "s3cr3t";
  {
    InputData more;
    more.body = parse(R"({"enc":"a%7Cvar::greeting%7C","upper":"A|VAR::GREETING|",
                         "plain":"a|var::greeting|","which":"secret::KEY","who":"FetchUser"})");
    context.input = std::make_shared<InputData>(std::move(more));
  }
  struct Case { const char* text; const char* out; };
  const Case cases[] = {
      // A filter that decodes or re-cases data must not rebuild a live opener.
      {"a|body::enc -> url_decode|", "a|var::greeting|"},
      {"a|body::upper -> lower|", "a|var::greeting|"},
      {"a|body::plain -> upper|", "A|VAR::GREETING|"},
      {"a|body::plain -> to_string -> prefix('x') -> lower|", "xa|var::greeting|"},
      // What the state store gives back is data as well.
      {"a|state::cursor|", "a|var::greeting|"},
      {"a|state::cursor -> lower|", "a|var::greeting|"},
      // Trusted values keep resolving further markers.
      {"a|var::note -> lower|", "x hello y"},
      // A reference spelled by request data reaches data, never a secret.
      {"a|a|body::which||", "a|secret::KEY|"},
      {"a|a|body::who|::email|", "u@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.out) << c.text;
  EXPECT_EQ(sources.asks["var::greeting"], 1);
  EXPECT_EQ(sources.asks["secret::KEY"], 0);
}

// However the request escapes an opener, and however deep the marker that reads it, a reference
// spelled by request data reads request data and nothing else: no variable, no secret, no step.
TEST_F(Engine, RequestSpelledReferencesReadOnlyRunData) {
  InputData input;
  input.body = parse(R"j({"one":"a\\|var::greeting\\|","two":"a\\\\|var::greeting\\\\|",
      "three":"a\\\\\\|secret::KEY\\\\\\|","quoted":"'secret::KEY'",
      "step":"FetchUser::count->path(a\\|var::greeting\\|)","bad":"FetchUser->nosuch",
      "who":"FetchUser","inner":"body::one","mixed":"FetchUser::"})j");
  context.input = std::make_shared<InputData>(std::move(input));
  sources.values["secret::KEY"] = "s3cr3t";
  sources.values["var::holds_data"] = "a|body::who|";
  sources.values["var::prefix"] = "Fetch";
  struct Case { const char* text; const char* out; };
  const Case cases[] = {
      // Escaped once, twice, three times: the text stays what it was.
      {"a|body::one|", "a\\|var::greeting\\|"},
      {"x a|a|body::one|| y", "x null y"},
      {"x a|a|body::two|| y", "x null y"},
      {"x a|a|body::three|| y", "x null y"},
      {"x a|a|a|body::inner||| y", "x null y"},
      // Naming a trusted source keeps the text as it was sent.
      {"x a|a|body::quoted|| y", "x a|'secret::KEY'| y"},
      // Steps spelled by the request are no steps: nothing is parsed, nothing fails.
      {"x a|a|body::step|| y", "x null y"},
      {"x a|a|body::bad|| y", "x null y"},
      // Data naming data still works, through trusted values too; steps the configuration
      // writes after the name run on what it reads.
      {"a|a|body::who|::email|", "u@x"},
      {"a|a|var::holds_data|::email|", "u@x"},
      {"a|a|body::who|::email -> upper|", "U@X"},
      {"x a|a|body::missing|::email -> default('none')| y", "x none y"},
      // A name mixing a trusted value with request data reads nothing.
      {"x a|a|var::prefix|a|body::mixed|email| y", "x null y"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.out) << c.text;
  EXPECT_EQ(sources.asks["var::greeting"], 0);
  EXPECT_EQ(sources.asks["secret::KEY"], 0);
}

// An escaping function or a quote around a marker that reads request data leaves the data standing
// between the bars of the outer marker: it stays data there, so the outer marker reads run data
// at most, whatever the data says. No trusted reference is asked for at all.
TEST_F(Engine, EscapedRequestSpellingReadsRunDataOnly) {
  InputData input;
  input.body = parse(R"({"f":"env::SECRET","g":"SECRET","bar":"env::SECRET|","open":"env::",
                         "who":"FetchUser::email","quoted":"FetchUser::email\"","lf":"x\ny"})");
  context.input = std::make_shared<InputData>(std::move(input));
  sources.values["env::SECRET"] = "s3cr3t-env";
  struct Case { const char* text; const char* out; };
  const Case cases[] = {
      {"a|json_esc(a|body::f|)|", "a|env::SECRET|"},
      {"a|single_quote(a|body::f|)|", "a|'env::SECRET'|"},
      {"a|double_quote(a|body::f|)|", "a|\"env::SECRET\"|"},
      {"a|json_stringify(a|body::f|)|", "a|\"env::SECRET\"|"},
      {"a|json_esc(env::a|body::g|)|", "a|json_esc(env::SECRET)|"},
      {"a|json_esc(a|body::open|SECRET)|", "a|json_esc(env::SECRET)|"},
      {"a|'a|body::f|'|", "a|'env::SECRET'|"},
      {"a|json_esc(a|body::f|) -> upper|", "a|env::SECRET -> upper|"},
      // A bar the request sends closes nothing, nor does its line feed cut anything.
      {"a|a|body::bar|", "a|env::SECRET|"},
      {"a|(a|body::lf|)|", "null"},
      // Data naming data still reads it.
      {"a|json_esc(a|body::who|)|", "u@x"},
      {"a|json_esc(a|body::quoted|)|", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.out) << c.text;
  for (const auto& [reference, count] : sources.asks) {
    EXPECT_EQ(reference.find("SECRET"), std::string::npos) << reference;
  }
  // The same functions around a trusted marker the configuration writes still escape it.
  sources.values["var::q"] = "say \"hi\"";
  EXPECT_EQ(eval("{\"v\":\"json_esc(a|var::q|)\"}"), R"({"v":"say \"hi\""})");
  EXPECT_EQ(eval("double_quote(a|var::q|)"), R"("say \"hi\"")");
}

// Forms that run something over the value a reference names: a jq filter as the sub-path of every
// reader of run data, pipeline steps (one that resolves a template of its own among them) and an
// escaping function. Each is written as a configuration would write it, cut where run data may
// take over, with what running it gives. However run data spells one, wholly or in part, inside
// or around every escaping form, nothing runs: the marker names a value by its path, or nothing.
TEST_F(Engine, RequestSpelledProgramsNeverRun) {
  struct Program {
    std::string prefix, rest, gives;
  };
  std::vector<Program> programs;
  for (std::string reader : {"body", "params", "headers", "request", "ip", "test", "FetchUser"}) {
    programs.push_back({reader + "::jq::", "\"ran\" + \"_" + reader + "\"", "ran_" + reader});
  }
  programs.push_back({"FetchUser::email -> ", "upper", "U@X"});
  programs.push_back({"FetchUser::email -> ", "suffix('_ran')", "u@x_ran"});
  programs.push_back({"Seed::doc -> ", "path(k)", "ran_path"});
  programs.push_back({"double_quote(", "FetchUser::email)", "\"u@x\""});

  auto results = std::make_shared<ActionResults>(*context.results);
  results->push_back(
      {std::make_shared<const std::string>("Seed"),
       std::make_shared<const boost::json::value>(parse(R"({"doc":{"k":"ran_path"}})")), true});
  context.results = results;
  const auto run = [&](const std::string& text, const std::string& sent) {
    InputData input;
    input.body = boost::json::object{{"f", sent}};
    input.params = parse(R"({"p":"1"})");
    input.headers = parse(R"({"h":"1"})");
    input.test = parse(R"({"t":1})");
    input.ip = ClientIp{"127.0.0.1", "127.0.0.1:9", {}, std::nullopt, std::nullopt, std::nullopt};
    context.input = std::make_shared<InputData>(std::move(input));
    return eval(text);
  };

  std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> forms;
  for (auto function : escaping_functions) {
    const std::string f(function);
    forms.emplace_back(f, [f](const std::string& x) { return f + "(" + x + ")"; });
  }
  for (auto quote : quote_characters) {
    const std::string q(quote);
    forms.emplace_back(q, [q](const std::string& x) { return q + x + q; });
  }
  forms.emplace_back("plain", [](const std::string& x) { return x; });

  const std::string r = "a|body::f|";
  int probes = 0;
  for (const auto& p : programs) {
    // Written by the configuration, each form runs.
    EXPECT_NE(run("a|" + p.prefix + p.rest + "|", "").find(p.gives), std::string::npos) << p.prefix;
    const std::string whole = p.prefix + p.rest;
    for (const auto& [form, wrap] : forms) {
      const std::pair<std::string, std::string> spellings[] = {
          {"a|" + wrap(r) + "|", whole},
          {"a|a|" + wrap("body::f") + "||", whole},
          {wrap("a|a|body::f||"), whole},
          {"a|" + wrap(p.prefix + r) + "|", p.rest},
          {"a|" + wrap(r + p.rest) + "|", p.prefix},
      };
      for (const auto& [text, sent] : spellings) {
        ++probes;
        const std::string out = run(text, sent);
        EXPECT_FALSE(out.starts_with("!")) << text << " sent " << sent << ": " << out;
        EXPECT_EQ(out.find(p.gives), std::string::npos) << text << " sent " << sent << ": " << out;
      }
    }
  }
  EXPECT_EQ(probes, 11 * 8 * 5);
}

// A setting that is exactly one marker keeps the type of what it names wherever its bars stand:
// an escaped bar, a bar inside brackets or inside a quoted key end nothing, whatever follows
// them, and white space around the marker (a YAML scalar's last line feed) is not part of it. A
// marker inside another is resolved first, also when steps follow it, and bars escaped around it
// stay escaped.
TEST_F(Engine, MarkerGrammarOfOneSetting) {
  auto results = std::make_shared<ActionResults>(*context.results);
  results->push_back({std::make_shared<const std::string>("Kept"),
                      std::make_shared<const boost::json::value>(parse(R"([{"qty":3},{"qty":4}])")),
                      true});
  results->push_back(
      {std::make_shared<const std::string>("Fetch"),
       std::make_shared<const boost::json::value>(parse(R"({"k1":"v1","a|b":"bar"})")), true});
  context.results = results;
  sources.values["var::key"] = "K1";
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      // The line feed a folded or literal YAML scalar ends with, and blanks: still one marker.
      {R"("a|FetchUser::count|\n")", "42"},
      {R"("a|Fetch::k1|\n")", R"("v1")"},
      {R"("\ta|Kept::jq::map(.qty) \\| add -> to_string| ")", R"("7")"},
      {R"("a|FetchUser::email -> upper|\n")", R"("U@X")"},
      // A bar and an opener inside a quoted key are the key's name.
      {R"("a|Fetch::['a|b']|")", R"("bar")"},
      {R"("a|Fetch::['a|b'] -> upper|")", R"("BAR")"},
      {R"("x a|Fetch::['a|b']| y")", R"("x bar y")"},
      // Escaped bars, with and without blanks around them.
      {R"("a|Kept::jq::map(.qty)\\|add|")", "7"},
      {R"("a|Kept::jq::map(.qty) \\| add|")", "7"},
      {R"("  a|Kept::jq::map(.qty) \\| add|  ")", "7"},
      {R"("a|Kept::jq::map(.qty) \\| add -> to_string|")", R"("7")"},
      // A bar inside brackets, then an escaped one.
      {R"("a|Kept::jq::[.[] | .qty]|")", "[3,4]"},
      {R"("a|Kept::jq::[.[] | .qty] \\| add|")", "7"},
      // More than one marker, or text beside it: a text.
      {R"("a|Kept::jq::map(.qty) \\| add| a|FetchUser::count|")", R"("7 42")"},
      {R"("total a|Kept::jq::map(.qty) \\| add|")", R"("total 7")"},
      // A marker inside a marker, with steps inside and after it.
      {R"("a|Fetch::a|var::key -> lower||")", R"("v1")"},
      {R"("a|Fetch::a|var::key -> lower -> to_string||")", R"("v1")"},
      {R"("a|a|var::source|::count|")", "42"},
      {R"("a|a|var::source|::count -> to_string|")", R"("42")"},
      {R"("a|a|var::source|::email -> upper|")", R"("U@X")"},
      {R"("a|a|var::source|::jq::.count \\| . + 1|")", "43"},
      {R"("a|a|var::source|::jq::.count \\| . + 1 -> to_string|")", R"("43")"},
      // A marker inside a step's argument is resolved on its own first.
      {R"("a|NoSuch -> default(a|var::greeting|)|")", R"("hello")"},
  };
  for (const auto& c : cases) {
    auto field = parse(c.in);
    auto done = run_sync(interpolate_json_field(field, context));
    ASSERT_TRUE(done) << c.in << ": " << done.error().front();
    EXPECT_EQ(field, parse(c.out)) << c.in;
  }
  // A text field gives the same texts.
  EXPECT_EQ(eval("a|Fetch::a|var::key -> lower|| and a|Kept::jq::map(.qty) \\| add|"), "v1 and 7");
}

// Run data keeps every character it sent, the private-use characters the engine uses for itself
// among them; only the two marks of run data are dropped.
TEST_F(Engine, RunDataKeepsEveryCharacterItSent) {
  InputData input;
  input.body = boost::json::object{
      {"held", "xa\uE001y"},         {"hold", "xa\uE002y"},
      {"escape", "a\uE012\uE001|"},  {"marker", "a\uE001var::greeting\uE001 a|var::greeting|"},
      {"others", "\uE000\uE003\uE0FF"}, {"marks", "p\uE010q\uE011r"},
      {"f", "body::held"},           {"lone", "\uE001"}};
  context.input = std::make_shared<InputData>(std::move(input));
  struct Case { std::string text; std::string out; };
  const Case cases[] = {
      {"<a|body::held|>", "<xa\uE001y>"},
      {"<a|body::hold|>", "<xa\uE002y>"},
      {"a|body::escape|", "a\uE012\uE001|"},
      {"a|body::marker|", "a\uE001var::greeting\uE001 a|var::greeting|"},
      {"a|body::others|", "\uE000\uE003\uE0FF"},
      {"a|body::marks|", "pqr"},
      // Through steps, escaping and a reference the data spells.
      {"a|body::held -> upper|", "XA\uE001Y"},
      {"a|body::lone -> prefix('a')|", "a\uE001"},
      {"json_esc(a|body::held|)", "xa\uE001y"},
      {"a|json_esc(body::hold)|", "xa\uE002y"},
      {"a|a|body::f||", "xa\uE001y"},
      {"a|json_esc(a|body::f|)|", "xa\uE001y"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.out) << c.text;
  EXPECT_EQ(sources.asks["var::greeting"], 0);
}

// A step failing on a variable's value names the variable; other values are quoted as before.
TEST_F(Engine, FailuresNameTrustedReferencesNotTheirValues) {
  sources.values["var::key"] = "VarApiKey_SECRET_9f3a";
  sources.values["env::TOKEN"] = "tok-123456";
  sources.values["secret::S"] = "{\"a\":1}";
  sources.values["var::steps"] = "FetchUser::count->secret_step_name";
  struct Case { const char* text; const char* out; };
  const Case cases[] = {
      {"a|var::key->to_number|", "!Cannot convert 'var::key' to number;"},
      {"a|var::key -> upper -> to_number|", "!Cannot convert 'var::key' to number;"},
      {"a|env::TOKEN->first|", "!first: expects an array, got 'env::TOKEN';"},
      {"a|'env::TOKEN'->compact|", "!compact: expects an array or an object, got 'env::TOKEN';"},
      {"a|secret::S->sort|", "!sort: expects an array, got 'secret::S';"},
      {"a|body::note->to_number|", "!Cannot convert 'x a\uE001var::greeting| y' to number;"},
      // A marker spelled from a variable's value is shown as it was written.
      {"a|a|var::steps||",
       "!Failed to parse interpolation: a step of a|a|var::steps|| is no filter;"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.out) << c.text;
}

// A resolution that is asked notes each confidential value it put into the text beside the marker
// as written, whatever way the marker took there; run data, literals and templates that hold
// markers are no confidential values.
TEST_F(Engine, NotesEachConfidentialValueBesideItsMarker) {
  using corvane::config::HiddenValue;
  sources.values["var::key"] = "VarKey_1";
  sources.values["cx_var::token"] = "tok\"en";
  sources.values["var::name"] = "cx_var::token";
  sources.values["template::plain"] = "TemplateText";
  struct Case {
    const char* text;
    std::vector<HiddenValue> noted;
  };
  const std::vector<Case> cases = {
      {"x a|var::key| y", {{"VarKey_1", "a|var::key|"}}},
      {"a|var::key -> upper|", {{"VARKEY_1", "a|var::key -> upper|"}}},
      {"json_esc(a|cx_var::token|)",
       {{"tok\\\"en", "a|cx_var::token|"}, {"tok\"en", "a|cx_var::token|"}}},
      // Spelled from a variable's value: named as written, and the name it gave noted too.
      {"a|a|var::name||", {{"cx_var::token", "a|var::name|"}, {"tok\"en", "a|a|var::name||"}}},
      {"a|template::plain|", {{"TemplateText", "a|template::plain|"}}},
      {"a|var::note|", {{"hello", "a|var::greeting|"}}},
      {"a|body::text| a|FetchUser::email| a|string(lit)| a|var::key|",
       {{"VarKey_1", "a|var::key|"}}},
  };
  for (const auto& c : cases) {
    std::vector<HiddenValue> noted;
    InterpolationContext asked = context;
    asked.hidden = &noted;
    const auto out = run_sync(evaluate_template(c.text, asked));
    ASSERT_TRUE(out) << c.text << ": " << out.error().front();
    EXPECT_EQ(noted, c.noted) << c.text;
  }
  // Unasked, nothing is noted and the text is the same.
  EXPECT_EQ(eval("x a|var::key| y"), "x VarKey_1 y");
}

// A setting that says where to connect fails, naming itself and the marker, where another
// setting would take "null" for a marker that resolves to nothing; what resolves, a fallback
// included, is the same in both.
TEST_F(Engine, AnAddressSettingRefusesAMarkerThatResolvesToNothing) {
  InputData input;
  input.body = parse(R"({"host":"h.example","ref":"Nobody::email"})");
  context.input = std::make_shared<InputData>(std::move(input));
  const std::string tail = " resolves to nothing; no connection is made with it;";
  const std::string null_tail = " resolves to null; no connection is made with it;";
  struct Case {
    const char* text;
    std::string address;  // resolved as `http.url`
    std::string other;    // resolved as any other setting
  };
  const Case cases[] = {
      {"http://a|body::host|/x", "http://h.example/x", "http://h.example/x"},
      {"http://a|var::missing|/x", "!http.url: the marker a|var::missing|" + tail,
       "http://null/x"},
      // An absent request value reads as null, which no address takes either.
      {"http://a|body::missing|/x", "!http.url: the marker a|body::missing|" + null_tail,
       "http://null/x"},
      {"http://a|var::missing -> default(h)|/x", "http://h/x", "http://h/x"},
      // Only a fallback stands for it: a step that makes a text of nothing does not.
      {"http://a|var::missing -> upper|/x",
       "!http.url: the marker a|var::missing -> upper|" + tail, "http://NULL/x"},
      // A source that fails says why; the setting and the marker come after.
      {"http://a|fail::environment variable not found|/x",
       "!environment variable not found;http.url: the marker a|fail::environment variable not "
       "found|" +
           tail,
       "!environment variable not found;"},
      // Spelled by run data, a marker reads run data only: a result never made is nothing.
      {"http://a|a|body::ref||/x", "!http.url: the marker a|a|body::ref||" + tail,
       "http://null/x"},
  };
  for (const auto& c : cases) {
    context.required = {};
    EXPECT_EQ(eval(c.text), c.other) << c.text;
    context.required = {"http.url", corvane::config::RequiredKind::Address};
    EXPECT_EQ(eval(c.text), c.address) << c.text;
  }
}

// What is null in a required setting, whichever way the marker reads it; a value that is there
// stands, the text "null" included. The failure tells what the setting is for.
TEST_F(Engine, ARequiredSettingRefusesAMarkerThatResolvesToNull) {
  InputData input;
  input.body =
      parse(R"({"host":"h.example","gone":null,"word":"null","ref":"body::gone","blank":""})");
  context.input = std::make_shared<InputData>(std::move(input));
  const std::string tail = " resolves to null; nothing is sent or written without it;";
  struct Case {
    const char* text;
    std::string required;  // resolved as `aws.upload_object.key`
    std::string other;     // resolved as any other setting
  };
  const Case cases[] = {
      {"up/a|body::host|", "up/h.example", "up/h.example"},
      {"a|body::gone|", "!aws.upload_object.key: the marker a|body::gone|" + tail, "null"},
      {"up/a|body::nothing.deeper|",
       "!aws.upload_object.key: the marker a|body::nothing.deeper|" + tail, "up/null"},
      {"a|FetchUser::missing|", "!aws.upload_object.key: the marker a|FetchUser::missing|" + tail,
       "null"},
      // The JSON string "null" is a value, and so is the empty text.
      {"a|body::word|", "null", "null"},
      {"up/a|body::blank|", "up/", "up/"},
      // Steps that keep the null, or make one, leave nothing to send; `default` replaces a null
      // that is there as one that is not, and so does a jq alternative.
      {"a|body::gone -> lower|", "!aws.upload_object.key: the marker a|body::gone -> lower|" + tail,
       "null"},
      {"a|var::missing -> default()|",
       "!aws.upload_object.key: the marker a|var::missing -> default()|" + tail, "null"},
      {"a|body::gone -> default('k')|", "k", "k"},
      {"a|body::nothing.deeper -> lower -> default('k')|", "k", "k"},
      {"a|body::word -> default('k')|", "null", "null"},
      {"a|body::jq::.gone // \"k\"|", "k", "k"},
      {"a|var::missing -> default('k')|", "k", "k"},
      // Spelled by run data, a marker that reads a null is refused as well.
      {"a|a|body::ref||", "!aws.upload_object.key: the marker a|a|body::ref||" + tail, "null"},
  };
  for (const auto& c : cases) {
    context.required = {};
    EXPECT_EQ(eval(c.text), c.other) << c.text;
    context.required = {"aws.upload_object.key", corvane::config::RequiredKind::Value};
    EXPECT_EQ(eval(c.text), c.required) << c.text;
  }
  // A key says that no check passes without it.
  context.required = {"is_valid_jwt.secret", corvane::config::RequiredKind::Key};
  EXPECT_EQ(eval("a|var::missing|"),
            "!is_valid_jwt.secret: the marker a|var::missing| resolves to nothing; no check "
            "passes without it;");
  EXPECT_EQ(eval("a|body::gone|"),
            "!is_valid_jwt.secret: the marker a|body::gone| resolves to null; no check passes "
            "without it;");
}

TEST_F(Engine, PathFilterCarriesTheDepth) {
  // Each evaluation of the path argument brings back the marker that holds it.
  sources.values["var::p"] = "a|var::v -> path(a\\|var::p\\|)|";
  EXPECT_EQ(eval("a|var::p|"), "!Maximum interpolation depth exceeded;");
  sources.values["var::doc"] = R"({"k":{"j":"found"}})";
  sources.values["var::where"] = "k.j";
  EXPECT_EQ(eval("a|var::doc -> path(a|var::where|)|"), "found");
}

TEST_F(Engine, TimeReadersUseTheContextClock) {
  struct Clocked : ExtraFilters {
    std::expected<TemplateValue, Messages> apply(const Filter&,
                                                 const TemplateValue&) const override {
      return TemplateValue{std::string("no clock")};
    }
    std::expected<TemplateValue, Messages> apply_at(
        const Filter&, const TemplateValue&,
        std::chrono::system_clock::time_point now) const override {
      return TemplateValue{static_cast<double>(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count())};
    }
  } clocked;
  context.filters = &clocked;
  context.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(86400)); };
  EXPECT_EQ(eval("a|body::note -> days_since|"), "86400");
  EXPECT_EQ(eval("a|FetchUser::jq::now|"), "86400.0");
  boost::json::value field("a|FetchUser::jq::now|");
  ASSERT_TRUE(run_sync(interpolate_json_field(field, context)));
  EXPECT_EQ(field, boost::json::value(86400.0));
  EXPECT_EQ(context.now(), std::chrono::system_clock::time_point(std::chrono::seconds(86400)));
}

// The final text: data marks off, held openers given back, anything else left as it is.
TEST(EngineHelpers, RestoreOpeners) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"plain", "plain"},
      {"x\uE010a\uE001b\uE011 A\uE001 a\uE002\\| q\uE001", "xa|b A| a\\| q\uE001"},
      {"\uE010\uE011\uE010a\uE011\uE001", "a|"},
      {"end \xEE\x80", "end \xEE\x80"},
      {"end \xEE", "end \xEE"},
      {"\uE000\uE003 kept", "\uE000\uE003 kept"},
      // The engine's own characters that run data sent, escaped, come back as they were sent.
      {"a\uE012\uE001 a\uE012\uE002 \uE012\uE012|", "a\uE001 a\uE002 \uE012|"},
      {"\uE012x \uE012", "x "},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_openers(c.in), c.out) << c.in;
}

TEST(EngineHelpers, DataReferences) {
  for (const char* r : {"var::x", " env::X", "cx_var::a", "template::t", "secret::s", "include::f",
                        "internal::i", "string(x)", "timestamp:ms", "uuid", "org_uuid"}) {
    EXPECT_FALSE(is_data_reference(r)) << r;
  }
  // What the state store gives back was written from run data.
  // A reference written in an escaping form is data whatever it names.
  for (const char* r : {"FetchUser::email", "body::name", "request", "headers::x-id", "uuidx",
                        "state::k", "json_esc(var::x)", " json_esc(env::X) ", "'var::x'",
                        "\"cx_var::a\"", "`template::t`", "single_quote(secret::s)",
                        "double_quote(env::X)", "json_stringify(string(x))"}) {
    EXPECT_TRUE(is_data_reference(r)) << r;
  }
}

}  // namespace
