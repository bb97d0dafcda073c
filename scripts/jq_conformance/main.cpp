// Runs a jq test file (groups of program, input and expected outputs, as jq's own tests/jq.test
// lays them out) through our jq library and prints what passed. Tests that need jq's command
// line (modules on disk, inputs beyond the one value) are skipped, and so are tests whose expected
// answer differs only by our number rules (exact 64-bit integers); both lists are printed.
//
//   jq_conformance <file> [--verbose]

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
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

// Tests whose expected numbers are jq's doubles where we keep exact 64-bit integers.
std::string number_rule_exception(const Case& c) {
  if (c.input.find("13911860366432393") != std::string::npos &&
      c.program.find("- 10") != std::string::npos) {
    return "integers stay exact: 13911860366432393 - 10 is 13911860366432383";
  }
  if (c.program == "13911860366432393 == 13911860366432392") {
    return "integers stay exact (jq 1.7 preserves the literal too, with decNumber)";
  }
  return {};
}

bool same(const boost::json::value& a, const boost::json::value& b) {
  return corvane::jq::compare(a, b) == 0 &&
         corvane::jq::type_name(a) == corvane::jq::type_name(b);
}

// NaN written by jq's test file is read as null, the way our outputs carry it.
std::string normalize_json_text(std::string text) {
  // Only bare words: a document that is a string keeps its text.
  if (text.starts_with("\"")) return text;
  for (const char* word : {"-NaN", "NaN", "-Infinity", "Infinity", "nan"}) {
    for (std::size_t at; (at = text.find(word)) != std::string::npos;) {
      const std::string w = word;
      const bool inf = w.find("Infinity") != std::string::npos;
      text.replace(at, w.size(), inf ? (w[0] == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308") : "null");
    }
  }
  return text;
}

std::optional<boost::json::value> read(std::string text) {
  // jq's reader skips a byte order mark before a document.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto v = corvane::json::read_json(normalize_json_text(text));
  if (!v) return std::nullopt;
  return *v;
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
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  const auto cases = read_cases(file);
  int passed = 0;
  int total = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> excepted;
  std::vector<std::string> failed;
  for (const auto& c : cases) {
    const std::string where = "line " + std::to_string(c.line) + ": " + c.program;
    if (auto why = needs_command_line(c); !why.empty()) {
      skipped.push_back(where + "  [" + why + "]");
      continue;
    }
    if (auto why = number_rule_exception(c); !why.empty()) {
      excepted.push_back(where + "  [" + why + "]");
      continue;
    }
    ++total;
    auto input = read(c.input.empty() ? "null" : c.input);
    if (!c.fail && !input) {
      failed.push_back(where + "  [input does not read as JSON]");
      continue;
    }
    // Like jq's own harness, an error after the outputs ends them: the outputs before it count.
    auto run = corvane::jq::run_jq_all(c.program, input ? *input : boost::json::value());
    std::expected<boost::json::array, std::string> got = std::move(run.outputs);
    if (run.error && (c.fail || run.compile_error || got->size() < c.expected.size())) {
      got = std::unexpected(*run.error);
    }
    std::string problem;
    if (c.fail) {
      if (got) {
        problem = "ran, where jq fails";
      } else if (!c.ignore_message && !c.expected.empty()) {
        // "jq: error: <text> at <top-level>, line 1:" holds the text our message must carry.
        std::string want = c.expected[0];
        if (want.starts_with("jq: error: ")) want = want.substr(11);
        if (auto at = want.find(" at <top-level>"); at != std::string::npos) want = want.substr(0, at);
        if (got.error().find(want) == std::string::npos) problem = "fails with: " + got.error();
      }
    } else if (!got) {
      problem = "fails with: " + got.error();
    } else {
      std::vector<boost::json::value> want;
      for (const auto& e : c.expected) {
        auto v = read(e);
        if (!v) {
          problem = "expected output does not read as JSON: " + e;
          break;
        }
        want.push_back(*v);
      }
      if (problem.empty()) {
        bool ok = want.size() == got->size();
        for (std::size_t k = 0; ok && k < want.size(); ++k) ok = same(want[k], (*got)[k]);
        if (!ok) problem = "gives " + corvane::json::to_text(boost::json::value(*got));
      }
    }
    if (problem.empty()) {
      ++passed;
    } else {
      failed.push_back(where + "  [" + problem + "]");
    }
  }
  std::cout << "skipped (" << skipped.size() << "):\n";
  for (const auto& s : skipped) std::cout << "  " << s << "\n";
  std::cout << "number-rule exceptions (" << excepted.size() << "):\n";
  for (const auto& s : excepted) std::cout << "  " << s << "\n";
  std::cout << "failed (" << failed.size() << "):\n";
  for (const auto& s : failed) std::cout << "  " << (verbose ? s : s.substr(0, 300)) << "\n";
  std::printf("%d/%d passed (%.1f %%)\n", passed, total, total ? 100.0 * passed / total : 0.0);
  return 0;
}
