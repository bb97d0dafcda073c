// The transform case tables: every file of tests/transforms/cases/ is a YAML list of cases
// {name, data, post_transforms, expect: {data} | {errors}}. The blocks are read with the
// configuration readers, run through the executor, and the outcome must match exactly: member
// order and number kinds included (compared as compact JSON text).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/types/transform.hpp"
#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "transforms/executor.hpp"
#include "transform_services.hpp"

namespace corvane::transforms {
namespace {

namespace fs = std::filesystem;

// The file and name label failures; doc is a copy of the whole case, so it outlives the parsed
// file.
struct Case {
  std::string file;
  std::string name;
  boost::json::value doc;
};

// Without the environment variable the path is relative, and the tests must be started from the
// source root.
fs::path cases_dir() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return fs::path(root != nullptr ? root : ".") / "tests" / "transforms" / "cases";
}

// Returns names without their extension, since they also serve as test names. Passing an error
// code keeps a directory that cannot be opened from throwing; the list is then empty.
std::vector<std::string> case_files() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cases_dir(), ec))
    if (entry.path().extension() == ".yaml") files.push_back(entry.path().stem().string());
  // Directory iteration has no fixed order; sorting keeps the order of the tests stable.
  std::sort(files.begin(), files.end());
  return files;
}

// Unreadable YAML or a root that is not a list is recorded as a failure and yields no cases, which
// the calling test then refuses. A case without a "name" makes at() throw.
std::vector<Case> load_cases(const std::string& stem) {
  std::vector<Case> out;
  for (const auto& file : {cases_dir() / (stem + ".yaml")}) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto tree = yaml::parse(text.str());
    if (!tree) {
      ADD_FAILURE() << file << ": " << tree.error().text();
      continue;
    }
    auto doc = yaml::to_json(*tree);
    if (!doc.is_array()) {
      ADD_FAILURE() << file << ": not a list of cases";
      continue;
    }
    for (auto& c : doc.get_array()) {
      std::string name(c.at("name").as_string());
      out.push_back(Case{file.filename().string(), std::move(name), c});
    }
  }
  return out;
}

// Created on first use and then shared by the tests of this process. The static keeps ownership
// and callers get a reference; if creation fails it holds null, which is why the test checks it
// first.
std::unique_ptr<core::Runtime>& runtime() {
  static auto rt = [] {
    core::RuntimeOptions options;
    options.worker_threads = 2;
    auto created = core::Runtime::create(options);
    return created ? std::move(*created) : nullptr;
  }();
  return rt;
}

class TransformCaseTables : public testing::TestWithParam<std::string> {};

// Each file is one test that runs its cases in order. A failed ASSERT ends the whole file, for
// example when the blocks cannot be read, while a wrong outcome is recorded and the next case
// still runs.
TEST_P(TransformCaseTables, EveryCaseGivesItsExpectedOutcome) {
  ASSERT_NE(runtime(), nullptr);
  auto cases = load_cases(GetParam());
  ASSERT_FALSE(cases.empty()) << "no cases under " << cases_dir();
  auto services = test_services();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.name);
    const auto& doc = c.doc.as_object();
    std::vector<config::Transform> blocks;
    config::JsonValueDeserializer reader(doc.at("post_transforms"));
    auto read = config::read_value(reader, blocks);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // A case without "data" starts from null.
    boost::json::value data = doc.contains("data") ? doc.at("data") : boost::json::value();
    TransformContext context{nullptr, services};
    auto result = core::block_on(*runtime(), run_transforms(data, blocks, context));
    const auto& expect = doc.at("expect").as_object();
    // The presence of the member decides, not its value, so "data: null" still expects a success
    // with null. Without it the case must list "errors", or at() throws.
    if (const auto* want = expect.if_contains("data")) {
      if (!result) {
        ADD_FAILURE() << "failed: " << json::to_text(boost::json::value_from(result.error()));
        // The result holds no value here, so the comparison below must be skipped.
        continue;
      }
      EXPECT_EQ(json::to_text(*result), json::to_text(*want));
    } else {
      const auto& want_errors = expect.at("errors");
      if (result) {
        ADD_FAILURE() << "succeeded with " << json::to_text(*result);
        continue;
      }
      // Errors are converted to JSON first, so their number, order and members must all match the
      // table.
      EXPECT_EQ(json::to_text(boost::json::value_from(result.error())), json::to_text(want_errors));
    }
  }
}

// The files are listed when the tests are registered, so a new YAML file is picked up without a
// change here. Its stem becomes the test name, and GoogleTest accepts just letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Files, TransformCaseTables, testing::ValuesIn(case_files()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace corvane::transforms
