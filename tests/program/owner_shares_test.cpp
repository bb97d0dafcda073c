// One test per shared structure of docs/architecture.md ("Shared structures"): the row's probe
// floods the structure as one owner and checks another owner's outcome. The table is the list;
// a structure listed without a probe, or probed without being listed, fails here.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "owner_shares.hpp"

namespace corvane::testing {
namespace {

std::filesystem::path architecture_page() {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  const std::filesystem::path root = source && *source ? source : std::filesystem::current_path();
  return root / "docs" / "architecture.md";
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  text = text.substr(first, last - first + 1);
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') text = text.substr(1, text.size() - 2);
  return text;
}

// The first cell of every row of the table under "## Shared structures", header and rule left out.
std::vector<std::string> shared_structures() {
  std::ifstream page(architecture_page());
  std::vector<std::string> rows;
  std::string line;
  bool in_section = false;
  int table_lines = 0;
  while (std::getline(page, line)) {
    if (line.rfind("## ", 0) == 0) {
      in_section = line == "## Shared structures";
      continue;
    }
    if (!in_section || line.rfind("|", 0) != 0) continue;
    if (++table_lines <= 2) continue;
    const auto end = line.find('|', 1);
    rows.push_back(trimmed(line.substr(1, end == std::string::npos ? std::string::npos : end - 1)));
  }
  return rows;
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  bool upper = true;
  for (const char c : info.param) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name.empty() ? "Row" + std::to_string(info.index) : name;
}

class OwnerShares : public ::testing::TestWithParam<std::string> {};

TEST_P(OwnerShares, OneOwnerCannotFillEmptyOrReadAnothersShare) {
  const auto& probes = owner_share_probes();
  const auto probe = probes.find(GetParam());
  ASSERT_NE(probe, probes.end()) << "no probe for the shared structure '" << GetParam() << "'";
  probe->second();
}

INSTANTIATE_TEST_SUITE_P(Table, OwnerShares, ::testing::ValuesIn(shared_structures()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OwnerShares);

TEST(OwnerSharesTable, EveryProbedStructureIsListed) {
  const auto rows = shared_structures();
  ASSERT_FALSE(rows.empty()) << "no table under \"## Shared structures\" in " << architecture_page();
  const std::set<std::string> listed(rows.begin(), rows.end());
  EXPECT_EQ(listed.size(), rows.size()) << "a structure is listed twice";
  for (const auto& [structure, probe] : owner_share_probes()) {
    EXPECT_TRUE(listed.contains(structure))
        << "the probe of '" << structure << "' has no row in docs/architecture.md";
  }
}

}  // namespace
}  // namespace corvane::testing
