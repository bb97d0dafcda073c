#pragma once
// The .env file read at start-up: a pure parser over the file's text, the upward search for the
// file, and a loader that puts its assignments into the process environment without replacing
// variables that are already set.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::program {

struct DotenvAssignment {
  std::string key;
  std::string value;
  bool operator==(const DotenvAssignment&) const = default;
};

struct DotenvParse {
  std::vector<DotenvAssignment> assignments;  // file order, up to the first malformed line
  std::optional<std::size_t> malformed_line;  // 1-based line where parsing stopped
};

// Looks a name up in the process environment (valid UTF-8 values only).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses dotenv text: blank and "#" lines skipped, optional "export", keys of ASCII letters,
// digits, "_" and "." (not starting with a digit or "."), single-quoted literal values,
// double-quoted and unquoted values with \\ \' \" \$ \<blank> \n escapes and $NAME / ${NAME}
// substitution (environment first, then earlier lines, else empty), quoted values spanning lines.
// A leading UTF-8 byte-order mark is skipped. Parsing stops at the first malformed line.
DotenvParse parse_dotenv(std::string_view text, const EnvironmentLookup& environment);

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Loads the .env found from `start` upwards. Variables already set (to valid UTF-8) keep their
// values; every failure is silent. Returns how many variables were set.
std::size_t load_dotenv_from(const std::filesystem::path& start);

// load_dotenv_from the current working directory.
void load_dotenv();

}  // namespace corvane::program
