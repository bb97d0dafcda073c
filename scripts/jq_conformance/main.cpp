// Runs a jq test file (groups of program, input and expected outputs, as jq's own tests/jq.test
// lays them out) through our jq library and prints what passed. Tests that need jq's command
// line (modules on disk, inputs beyond the one value) are skipped, and so are tests whose expected
// answer differs only by our number rules (exact 64-bit integers); both lists are printed. Inputs
// may hold the number words jq's reader takes (nan, NaN, Infinity); expected NaN and infinities
// compare as null, the way our outputs carry them.
//
//   jq_conformance <file> [--verbose]

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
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

// jq's reader takes the words nan and NaN (NaN), and Infinity (an infinite number), each with an
// optional minus sign, where a JSON number may stand. Outside strings they are replaced by marker
// strings before the JSON reader sees the text, and the markers by those numbers afterwards.
constexpr std::string_view number_marker = "\x01jq-number:";

std::string mark_number_words(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    bool marked = false;
    for (std::string_view word : {"-Infinity", "Infinity", "-NaN", "NaN", "-nan", "nan"}) {
      if (text.substr(i).starts_with(word)) {
        out += "\"\\u0001";
        out += number_marker.substr(1);
        out += word;
        out += "\"";
        i += word.size();
        marked = true;
        break;
      }
    }
    if (!marked) out += text[i++];
  }
  return out;
}

void unmark_number_words(boost::json::value& v) {
  if (auto* s = v.if_string(); s && std::string_view(*s).starts_with(number_marker)) {
    const std::string_view word = std::string_view(*s).substr(number_marker.size());
    const double magnitude = word.find("Infinity") != std::string_view::npos
                                 ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
    v = word.starts_with('-') ? -magnitude : magnitude;
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) unmark_number_words(e);
  } else if (auto* o = v.if_object()) {
    for (auto& m : *o) unmark_number_words(m.value());
  }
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

std::optional<boost::json::value> read(std::string text) {
  // jq's reader skips a byte order mark before a document.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto v = corvane::json::read_json(mark_number_words(text));
  if (!v) return std::nullopt;
  unmark_number_words(*v);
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
        null_non_finite(*v);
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
