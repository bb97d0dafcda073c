// Runs the YAML case tables in cases/: each case gives the checked data, an assertion block (or a
// single test), optional action results and resolved markers, and the exact outcome expected.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "assertions/precompile.hpp"
#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/assert.hpp"
#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"

namespace corvane::assertions {
namespace {

namespace bj = boost::json;

// Turns YAML files into test cases and runs each through the assertion runner. load_cases reads
// the files and run_cases builds the inputs for a case, replaces the template engine and the clock
// with fixed ones, and compares the outcome with the case's `expect` block as JSON text. Both
// tests go through the same cases on one shared runtime, once with the block as read and once with
// its patterns compiled first, so the two paths are held to the same results.
std::filesystem::path cases_dir() {
  // Without the variable the path is relative to the working directory, so the tests then have to
  // start from the source root.
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "tests" / "assertions" / "cases";
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bj::value strings(const std::vector<std::string>& list) {
  bj::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// The template engine stand-in: each marker text the case lists resolves to its text; any other
// marker fails the interpolation.
InterpolateText fake_engine(std::map<std::string, std::string> markers) {
  return [markers = std::move(markers)](std::string text, const bj::value&,
                                        std::shared_ptr<const templates::ActionResults>)
             -> boost::asio::awaitable<std::expected<Interpolated, std::vector<std::string>>> {
    for (const auto& [marker, value] : markers) {
      // The search goes on behind the inserted value, so a value that contains its own marker is
      // not expanded again and the loop ends.
      for (auto at = text.find(marker); at != std::string::npos;
           at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
      }
    }
    // Whatever still looks like a marker was not listed by the case, and the interpolation reports
    // an error as an engine would for a marker it cannot resolve.
    if (text.find("a|") != std::string::npos) {
      co_return std::unexpected(std::vector<std::string>{"unresolved marker in " + text});
    }
    co_return Interpolated{std::move(text), {}};
  };
}

struct Case {
  std::string file;
  std::string name;
  bj::object spec;
};

std::vector<Case> load_cases() {
  std::vector<Case> out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(cases_dir())) {
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the cases run in the same order everywhere.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto tree = yaml::parse(read_file(file));
    if (!tree) {
      // An unreadable table fails the test but does not keep the other files from running.
      ADD_FAILURE() << file << ": " << tree.error().text();
      continue;
    }
    auto doc = yaml::to_json(*tree);
    for (const auto& item : doc.as_array()) {
      const auto& obj = item.as_object();
      // Stores a copy of the object, because `doc` is gone after this file's turn of the loop.
      out.push_back({file.filename().string(), std::string(obj.at("name").as_string()), obj});
    }
  }
  return out;
}

class CaseTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One runtime serves both tests of the suite. It is released in TearDownTestSuite, before
    // static objects are destroyed at exit.
    runtime_ = std::move(*core::Runtime::create({.worker_threads = 2}));
  }
  static void TearDownTestSuite() { runtime_.reset(); }
  static std::unique_ptr<core::Runtime> runtime_;
};
std::unique_ptr<core::Runtime> CaseTables::runtime_;

void run_cases(core::Runtime& runtime, bool precompiled) {
  const auto cases = load_cases();
  // An empty list would make the loop below pass without checking anything, for instance when the
  // directory holds no tables.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.name);
    config::Assert block;
    bj::value assert_value;
    if (const auto* a = c.spec.if_contains("assert")) {
      assert_value = *a;
    } else {
      // A case with a single `test` is wrapped as {"tests":[...]}, so both forms are read by the
      // same code.
      assert_value = bj::object{{"tests", bj::array{c.spec.at("test")}}};
    }
    config::JsonValueDeserializer d(assert_value);
    auto read = config::read_value(d, block);
    ASSERT_TRUE(read) << read.error().message;
    if (precompiled) precompile_assert_patterns(block);

    const bj::value data = c.spec.contains("data") ? c.spec.at("data") : bj::value();
    // Stays a null pointer when the case lists no results, which is different from an empty list.
    SharedResults results;
    if (const auto* r = c.spec.if_contains("results")) {
      auto list = std::make_shared<templates::ActionResults>();
      for (const auto& m : r->as_object()) {
        list->push_back({std::make_shared<const std::string>(m.key()),
                         std::make_shared<const bj::value>(m.value()), true});
      }
      results = std::move(list);
    }
    std::map<std::string, std::string> markers;
    if (const auto* m = c.spec.if_contains("markers")) {
      for (const auto& e : m->as_object()) markers[e.key()] = std::string(e.value().as_string());
    }
    AssertServices services;
    services.interpolate = fake_engine(markers);
    // A fixed default time keeps checks that depend on the clock repeatable; a case sets `now`
    // when the moment matters.
    const std::int64_t now =
        c.spec.contains("now") ? c.spec.at("now").to_number<std::int64_t>() : 1'700'000'000'000;
    services.now_millis = [now] { return now; };
    services.managed_mode = c.spec.contains("managed") && c.spec.at("managed").as_bool();

    std::optional<std::string> path_override;
    if (const auto* p = c.spec.if_contains("path_override"))
      path_override = std::string(p->as_string());
    std::optional<bj::value> target_override;
    // An override written as null still counts as given: the optional then holds a null value,
    // whereas a missing key leaves it empty.
    if (const auto* t = c.spec.if_contains("target_override")) target_override = *t;
    auto outcome = core::block_on(
        runtime, run_asserts(path_override, target_override, data, block, results, services,
                             Owner::node()));

    const auto& expect = c.spec.at("expect").as_object();
    // A list the case leaves out is expected to be empty, so a case that names only its passed
    // tests still fails when something unexpected turns up under failed.
    const bj::value no_list = bj::array();
    EXPECT_EQ(json::to_text(strings(outcome.passed)),
              json::to_text(expect.contains("passed") ? expect.at("passed") : no_list));
    EXPECT_EQ(json::to_text(strings(outcome.failed)),
              json::to_text(expect.contains("failed") ? expect.at("failed") : no_list));
    const bj::value code = outcome.http_code ? bj::value(*outcome.http_code) : bj::value();
    EXPECT_EQ(json::to_text(code),
              json::to_text(expect.contains("http_code") ? expect.at("http_code") : bj::value()));
    EXPECT_EQ(json::to_text(outcome.values),
              json::to_text(expect.contains("values") ? expect.at("values") : bj::value()));
    // The same inputs go through check_asserts too, which gives the values on success and an error
    // with a code and message otherwise. The case states which one it expects in `ok`.
    if (const auto* checked = expect.if_contains("check")) {
      auto result = core::block_on(
          runtime, check_asserts(path_override, target_override, data, block, results, services,
                                 Owner::node()));
      const auto& want = checked->as_object();
      // Fatal, because the branches below read either the value or the error. A fatal failure
      // leaves run_cases, so the remaining cases are not run.
      ASSERT_EQ(result.has_value(), want.at("ok").as_bool());
      if (!result) {
        const bj::value fcode =
            result.error().http_code ? bj::value(*result.error().http_code) : bj::value();
        EXPECT_EQ(json::to_text(fcode),
                  json::to_text(want.contains("http_code") ? want.at("http_code") : bj::value()));
        const bj::value msg = result.error().error_message
                                  ? bj::value(bj::string(*result.error().error_message))
                                  : bj::value();
        EXPECT_EQ(
            json::to_text(msg),
            json::to_text(want.contains("error_message") ? want.at("error_message") : bj::value()));
      } else {
        EXPECT_EQ(json::to_text(*result),
                  json::to_text(want.contains("values") ? want.at("values") : bj::value()));
      }
    }
  }
}

TEST_F(CaseTables, EveryCaseGivesItsExpectedOutcome) { run_cases(*runtime_, false); }

// The same outcomes when the patterns were compiled ahead, as prepared interfaces have them.
TEST_F(CaseTables, PrecompiledPatternsGiveTheSameOutcomes) { run_cases(*runtime_, true); }

}  // namespace
}  // namespace corvane::assertions
