// Times our jq library on a filter over a JSON file, the way the command line would run it:
// the file read as text, the filter parsed (never from the compiled-filter cache) and run.
//   jq_bench <filter file> <input file> <runs>
// prints the median milliseconds of one run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "jq/jq.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: jq_bench <filter file> <input file> <runs>\n");
    return 2;
  }
  const std::string filter = read_file(argv[1]);
  const std::string input = read_file(argv[2]);
  const int runs = std::max(1, std::atoi(argv[3]));
  std::vector<double> ms;
  for (int k = 0; k < runs; ++k) {
    // A distinct text each run: the filter is parsed every time, as a new process would.
    const std::string text = filter + std::string(static_cast<std::size_t>(k % 4096) + 1, ' ');
    const auto started = std::chrono::steady_clock::now();
    auto out = corvane::jq::run_jq_on_text(text, input);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f\n", ms[ms.size() / 2]);
  return 0;
}
