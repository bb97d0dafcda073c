#pragma once
// A command action's `run` text read as a POSIX command line: words split at blanks, single and
// double quotes and backslashes removed as a POSIX shell removes them, while template markers are
// kept whole (a marker may hold blanks and quotes), each with the quoting it stands in. A value is
// then written into the text quoted for that place, so it can never add a word, a redirection or
// a command.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::runners {

// The quoting a marker stood in.
enum class Quoting { None, Single, Double };

struct CommandWord {
  std::string text;  // after quote removal; markers as written
  bool has_markers = false;
};

// A marker of the raw text (byte offsets of "a|" and one past the closing "|").
struct MarkerSite {
  std::size_t begin = 0;
  std::size_t end = 0;
  Quoting quoting = Quoting::None;
};

struct CommandLine {
  std::vector<CommandWord> words;
  std::vector<MarkerSite> markers;
};

// Fails with "run has an unclosed ' quote" / "run has an unclosed \" quote".
std::expected<CommandLine, std::string> parse_command_line(std::string_view run);

// `value` written for a POSIX shell so that it stays one literal piece of the word it stands in:
// unquoted in '...' (a quote as '\''), inside single quotes with each quote as '\'', inside
// double quotes with \ " $ ` escaped.
std::string shell_quoted(std::string_view value, Quoting quoting);

}  // namespace corvane::runners
