// Runs a jq test file (groups of program, input and expected outputs, as jq's own tests/jq.test
// lays them out) through our jq library, judging each test as jq's own runner does: the outputs
// must be the expected ones, in order, and no more; an error ends a run without failing it once
// every expected output has come; a %%FAIL program must be refused when it compiles.
//
// Tests are counted apart, each with its reason, when they need jq's command line (modules on
// disk, inputs beyond the one value) or when their expected answer follows jq's numbers where ours
// keep exact 64-bit integers and read no literal beyond them (the number rule); the latter still
// run, against our answer. Any other test that does not pass makes the exit status 1.
//
//   jq_conformance <file> [--verbose]

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "jq/jq.hpp"
#include "jq/json_text.hpp"
#include "jq/outputs.hpp"
#include "jq/value.hpp"

namespace {

struct Case {
  int line = 0;
  bool fail = false;
  bool ignore_message = false;
  std::string program;
  std::string input;
  std::vector<std::string> expected;
};

std::vector<Case> read_cases(std::istream& in) {
  std::vector<Case> cases;
  std::vector<std::pair<int, std::string>> group;
  std::string line;
  int number = 0;
  auto flush = [&] {
    if (group.empty()) return;
    Case c;
    c.line = group[0].first;
    std::size_t k = 0;
    if (group[0].second.starts_with("%%FAIL")) {
      c.fail = true;
      c.ignore_message = group[0].second.find("IGNORE MSG") != std::string::npos;
      k = 1;
    }
    if (k < group.size()) c.program = group[k++].second;
    if (c.fail) {
      if (k < group.size()) c.expected.push_back(group[k].second);
    } else {
      if (k < group.size()) c.input = group[k++].second;
      for (; k < group.size(); ++k) c.expected.push_back(group[k].second);
    }
    cases.push_back(std::move(c));
    group.clear();
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.starts_with("#")) continue;
    group.emplace_back(number, line);
  }
  flush();
  return cases;
}

// Why a test cannot run through the library alone, or an empty text when it can.
std::string needs_command_line(const Case& c) {
  const std::string& p = c.program;
  for (const char* word : {"import ", "include ", "modulemeta", "get_search_list", "$__prog_args",
                           "input_filename", "$ENV.PAGER", "env.PAGER", "get_prog_origin",
                           "get_jq_origin", "input_line_number"}) {
    if (p.find(word) != std::string::npos) return std::string("needs jq's command line (") + word + ")";
  }
  if (p.find("input") != std::string::npos && p.find("inputs") == std::string::npos &&
      c.expected.size() == 1 && c.expected[0] == "\"break\"") {
    return "needs jq's test harness (input reads the next test)";
  }
  for (const char* word : {"nwise", "lpad"}) {
    if (p.find(word) != std::string::npos) {
      return std::string("not a jq 1.7.1 builtin (") + word + ", from a development branch)";
    }
  }
  return {};
}

// Tests whose expected numbers are jq's where ours follow the number rule, with our answer.
struct NumberRuleCase {
  const char* program;
  const char* input;
  const char* reason;
  std::vector<const char*> ours;
};

const std::vector<NumberRuleCase>& number_rule_cases() {
  static const std::vector<NumberRuleCase> cases = {
      {"9E999999999, 9999999999E999999990, 1E-999999999, 0.000000001E-999999990", "null",
       "no literal is kept beyond 64-bit numbers: the huge ones are infinite (null), the tiny 0",
       {"null", "null", "0", "0"}},
      {". - 10", "13911860366432393",
       "integers stay exact: 13911860366432393 - 10 is 13911860366432383",
       {"13911860366432383"}},
      {".[0] - 10", "[13911860366432393]",
       "integers stay exact: 13911860366432393 - 10 is 13911860366432383",
       {"13911860366432383"}},
      {".x - 10", "{\"x\":13911860366432393}",
       "integers stay exact: 13911860366432393 - 10 is 13911860366432383",
       {"13911860366432383"}},
      {".[] as $n | $n+0 | [., tostring, . == $n]",
       "[-9007199254740993, -9007199254740992, 9007199254740992, 9007199254740993, "
       "13911860366432393]",
       "integers stay exact: adding 0 does not round them to doubles",
       {"[-9007199254740993,\"-9007199254740993\",true]",
        "[-9007199254740992,\"-9007199254740992\",true]",
        "[9007199254740992,\"9007199254740992\",true]",
        "[9007199254740993,\"9007199254740993\",true]",
        "[13911860366432393,\"13911860366432393\",true]"}},
  };
  return cases;
}

const NumberRuleCase* number_rule_case(const Case& c) {
  for (const auto& n : number_rule_cases()) {
    if (c.program == n.program && c.input == n.input) return &n;
  }
  return nullptr;
}

bool same(const boost::json::value& a, const boost::json::value& b) {
  return corvane::jq::compare(a, b) == 0 &&
         corvane::jq::type_name(a) == corvane::jq::type_name(b);
}

// NaN and the infinities as our outputs carry them: null.
void null_non_finite(boost::json::value& v) {
  if (v.is_double() && !std::isfinite(v.get_double())) {
    v = nullptr;
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) null_non_finite(e);
  } else if (auto* o = v.if_object()) {
    for (auto& m : *o) null_non_finite(m.value());
  }
}

// A line of the file as jq's reader takes it.
std::optional<boost::json::value> read(std::string text) {
  // jq's reader skips a byte order mark before a document.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto v = corvane::jq::read_jq_json(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

struct Verdict {
  std::string problem;                     // empty when the test passes
  std::optional<std::string> error_after;  // the error that ended a passing run
};

// A %%FAIL test: the program must not compile, and its error must carry the expected text.
Verdict judge_refusal(const Case& c) {
  auto compiled = corvane::jq::compile_jq_filter(c.program);
  if (compiled) return {"compiles, where jq refuses it", std::nullopt};
  if (c.ignore_message || c.expected.empty()) return {};
  // "jq: error: <text> at <top-level>, line 1:" holds the text our message must carry.
  std::string want = c.expected[0];
  if (want.starts_with("jq: error: ")) want = want.substr(11);
  if (auto at = want.find(" at <top-level>"); at != std::string::npos) want = want.substr(0, at);
  if (compiled.error().find(want) == std::string::npos) {
    return {"refused with: " + compiled.error(), std::nullopt};
  }
  return {};
}

// A test that runs: its outputs in order against the expected ones.
Verdict judge_run(const Case& c, const std::vector<std::string>& expected) {
  auto input = read(c.input.empty() ? "null" : c.input);
  if (!input) return {"input does not read as JSON", std::nullopt};
  std::vector<boost::json::value> want;
  for (const auto& e : expected) {
    auto v = read(e);
    if (!v) return {"expected output does not read as JSON: " + e, std::nullopt};
    null_non_finite(*v);
    want.push_back(std::move(*v));
  }
  const auto run = corvane::jq::run_jq_all(c.program, *input);
  if (run.compile_error) return {"does not compile: " + *run.error, std::nullopt};
  const auto& got = run.outputs;
  const auto gives = [&] { return corvane::json::to_text(boost::json::value(got)); };
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (k == got.size()) {
      if (run.error) {
        return {"fails with: " + *run.error + (got.empty() ? "" : " after " + gives()),
                std::nullopt};
      }
      return {"gives only " + gives(), std::nullopt};
    }
    if (!same(want[k], got[k])) return {"gives " + gives(), std::nullopt};
  }
  if (got.size() > want.size()) return {"gives more outputs: " + gives(), std::nullopt};
  return {{}, run.error};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: jq_conformance <jq test file> [--verbose]\n";
    return 2;
  }
  const bool verbose = argc > 2 && std::string(argv[2]) == "--verbose";
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << "jq_conformance: cannot read the jq test file " << argv[1] << "\n";
    return 2;
  }
  const auto cases = read_cases(file);
  int passed = 0;
  std::vector<std::string> command_line;
  std::vector<std::string> number_rule;
  std::vector<std::string> errors_after;
  std::vector<std::string> failed;
  for (const auto& c : cases) {
    const std::string where = "line " + std::to_string(c.line) + ": " + c.program;
    if (auto why = needs_command_line(c); !why.empty()) {
      command_line.push_back(where + "  [" + why + "]");
      continue;
    }
    Verdict verdict;
    if (c.fail) {
      verdict = judge_refusal(c);
    } else if (const NumberRuleCase* rule = number_rule_case(c)) {
      verdict = judge_run(c, std::vector<std::string>(rule->ours.begin(), rule->ours.end()));
      if (verdict.problem.empty()) {
        number_rule.push_back(where + "  [" + rule->reason + "]");
        continue;
      }
      verdict.problem = "under the number rule, " + verdict.problem;
    } else {
      verdict = judge_run(c, c.expected);
    }
    if (!verdict.problem.empty()) {
      failed.push_back(where + "  [" + verdict.problem + "]");
      continue;
    }
    ++passed;
    if (verdict.error_after) errors_after.push_back(where + "  [" + *verdict.error_after + "]");
  }
  auto list = [&](const char* title, const std::vector<std::string>& lines) {
    std::cout << title << " (" << lines.size() << "):\n";
    for (const auto& s : lines) std::cout << "  " << (verbose ? s : s.substr(0, 300)) << "\n";
  };
  list("counted apart, needing jq's command line", command_line);
  list("counted apart, the number rule (run against our answer)", number_rule);
  list("passed, ending in an error after their expected outputs", errors_after);
  list("failed", failed);
  std::printf("conformance: %d passed, %zu failed, %zu skipped\n", passed, failed.size(),
              command_line.size() + number_rule.size());
  return failed.empty() ? 0 : 1;
}
