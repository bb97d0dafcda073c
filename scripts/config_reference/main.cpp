// Writes the configuration reference page (docs/configuration.md) from the configuration types:
//   config_reference [output file]
// Without an argument the page goes to standard output. The build runs it into
// build/docs/configuration.md; tests/config compares the kept page with what it writes.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "config/schema/reference_page.hpp"
#include "config/types/integration_config.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: config_reference [output file]\n";
    return 2;
  }
  const std::string page =
      corvane::config::configuration_reference_page(corvane::config::integration_config_schema());
  if (argc == 1) {
    std::cout << page;
    return std::cout.flush() ? 0 : 1;
  }
  const std::filesystem::path path(argv[1]);
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << page;
  out.close();
  if (!out) {
    std::cerr << "config_reference: cannot write " << path.string() << "\n";
    return 1;
  }
  return 0;
}
