// The configuration schema document: built the same every time, and kept in the repository as
// docs/corvane.schema.json for editors until an endpoint serves it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"

namespace corvane::config {
namespace {

std::filesystem::path source_dir() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return root ? std::filesystem::path(root) : std::filesystem::current_path();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Run with CORVANE_UPDATE_SCHEMA=1 to rewrite the kept document after a change of the types.
TEST(SchemaDocumentFile, TheKeptFileIsWhatTheBuildProduces) {
  const std::string built = integration_config_schema_text();
  EXPECT_EQ(built, integration_config_schema_text());
  const auto path = source_dir() / "docs" / "corvane.schema.json";
  if (const char* update = std::getenv("CORVANE_UPDATE_SCHEMA"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << built;
  }
  EXPECT_TRUE(read_file(path) == built)
      << path << " differs from the schema the build produces; rewrite it with CORVANE_UPDATE_SCHEMA=1";
}

}  // namespace
}  // namespace corvane::config
