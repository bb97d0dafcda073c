// The documents kept in the repository that the build writes from the configuration types: the
// schema (docs/corvane.schema.json, built the same every time, for editors) and the reference page
// (docs/configuration.md, as the config_reference program writes it).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/schema/reference_page.hpp"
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

// Run with CORVANE_UPDATE_CONFIG_PAGE=1 to rewrite the kept page after a change of the types.
TEST(ConfigurationPage, TheKeptPageIsWhatTheProgramWrites) {
  const auto written = std::filesystem::temp_directory_path() /
                       ("corvane-configuration-" + std::to_string(::getpid()) + ".md");
  const std::string command = std::string("'") + CORVANE_CONFIG_REFERENCE + "' '" + written.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string page = read_file(written);
  std::filesystem::remove(written);
  EXPECT_EQ(page, configuration_reference_page(integration_config_schema()));
  const auto path = source_dir() / "docs" / "configuration.md";
  if (const char* update = std::getenv("CORVANE_UPDATE_CONFIG_PAGE"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << page;
  }
  EXPECT_TRUE(read_file(path) == page)
      << path << " differs from what config_reference writes; rewrite it with CORVANE_UPDATE_CONFIG_PAGE=1";
}

}  // namespace
}  // namespace corvane::config
