#pragma once
// The engine's command line: the root command with its subcommands, every option with its
// environment variable, default and type, and a parser that turns the process arguments into the
// values of the chosen command, or into the text and exit status that end the process (help,
// version, usage errors).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_mode.hpp"

namespace corvane::program {

inline constexpr std::string_view kVersion = "3.11.0";

enum class ValueKind : std::uint8_t { Text, Path, Int32, Boolean, Flag };

struct OptionSpec {
  std::string name;  // long name without the leading "--"
  ValueKind kind = ValueKind::Text;
  std::optional<std::string> env;
  std::optional<std::string> default_value;
  std::string help;
  std::vector<std::string> conflicts;
  bool required = false;
  bool hide_env_value = false;
};

struct PositionalSpec {
  std::string name;
  std::optional<std::string> default_value;
  std::string help;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::vector<OptionSpec> options;
  std::optional<PositionalSpec> positional;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  // Nothing on the command line and none of the options' variables set: help on standard error.
  bool help_when_empty = false;
  bool is_root = false;
};

OptionSpec api_key_arg();
OptionSpec dotenv_arg();
OptionSpec config_arg();
OptionSpec config_dir_arg();
OptionSpec config_ids_arg();
OptionSpec otel_endpoint_arg();
OptionSpec log_level_arg();

CommandSpec server_command();
CommandSpec cli_command();
CommandSpec login_command();
CommandSpec logout_command();
CommandSpec whoami_command();
CommandSpec runtime_command();
// The root `corvane` with its six subcommands; a subcommand is required.
CommandSpec root_command();

// The values of the chosen command: options given on the command line or through their variable,
// else their default; flags that were given.
struct ParsedCommandLine {
  std::vector<std::string> path;  // chosen subcommands, outermost first ({"runtime", "install"})
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  std::optional<std::string> positional;

  std::optional<std::string> text(std::string_view name) const;
  std::optional<std::filesystem::path> path_value(std::string_view name) const;
  std::optional<std::int32_t> int32(std::string_view name) const;
  std::optional<bool> boolean(std::string_view name) const;
  bool flag(std::string_view name) const { return flags.contains(name); }
};

// How the parse ends the process instead: what goes to standard output and standard error, and
// the exit status (0 for help and version, 2 for usage errors).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses `args` (without the program name) against `command` used as the root.
std::expected<ParsedCommandLine, ParseExit> parse_command_line(const CommandSpec& command,
                                                               const std::vector<std::string>& args,
                                                               const EnvLookup& env);

// The help text of a command as `--help` shows it; `usage_path` is the command words before it.
std::string help_text(const CommandSpec& command, const std::string& usage_path,
                      const EnvLookup& env);

// The command definition a run mode parses: SERVER and CLI parse their subcommand alone, the
// managed modes parse nothing (nullopt), every other mode the full root.
std::optional<CommandSpec> command_for_mode(RunMode mode);

}  // namespace corvane::program
