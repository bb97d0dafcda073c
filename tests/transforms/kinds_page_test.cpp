// The transforms page lists every kind a step may set, from the configuration's own list of them,
// in the order the executor applies them; a kind the executor never applies comes after them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/types/transform.hpp"
#include "transforms/executor.hpp"

namespace corvane::transforms {
namespace {

// The first cells of the table under "## Every kind", without their backticks.
std::vector<std::string> listed_kinds() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "docs" / "transforms.md");
  std::stringstream page;
  page << in.rdbuf();
  std::vector<std::string> kinds;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("## ")) inside = line == "## Every kind";
    if (!inside || !line.starts_with("| `")) continue;
    kinds.push_back(line.substr(3, line.find('`', 3) - 3));
  }
  return kinds;
}

TEST(TransformsPage, ListsEveryKindInTheOrderStepsRunThem) {
  const auto listed = listed_kinds();
  std::vector<std::string> want(kind_order().begin(), kind_order().end());
  for (const auto key : config::Transform::record_info().field_keys) {
    if (std::find(want.begin(), want.end(), key) == want.end()) want.emplace_back(key);
  }
  EXPECT_EQ(listed, want);
}

}  // namespace
}  // namespace corvane::transforms
