/*
 * Declares the commands and their options as data, and parses words and environment variables
 * against them. Parsing walks down the subcommands until it reaches one that has none, then reads
 * that command's options in a fixed order: command line, environment, conflicts, required options,
 * defaults. The first problem ends the parse with a ParseExit holding an exit status and the text
 * for each output stream; asking for help or the version ends it the same way, with status 0.
 * Values are kept as text once checked, and the typed accessors at the end convert them on
 * request.
 */
#include "program/command_line.hpp"

#include <charconv>
#include <utility>

namespace corvane::program {

namespace {

// The small builders take a spec by value and hand it back, so they can be nested:
// with_default(with_env(option(...), ...), ...).
OptionSpec option(std::string name, ValueKind kind, std::string help) {
  OptionSpec spec;
  spec.name = std::move(name);
  spec.kind = kind;
  spec.help = std::move(help);
  return spec;
}

OptionSpec with_env(OptionSpec spec, std::string env) {
  spec.env = std::move(env);
  return spec;
}

OptionSpec with_default(OptionSpec spec, std::string value) {
  spec.default_value = std::move(value);
  return spec;
}

// Being Boolean, it takes a value and is not a bare switch. The STAGING variable goes through the
// same check, so STAGING=1 is refused as a usage error. The default means a parsed command line
// has a value for it in every case.
OptionSpec staging_arg() {
  return with_default(
      with_env(option("staging", ValueKind::Boolean,
                      "Environment label for this run's counters (cosmetic: staging or "
                      "production)"),
               "STAGING"),
      "false");
}

// The order here is the order of the help listing, and it also decides which option is named first
// when several are at fault.
void add_shared(CommandSpec& command) {
  for (auto* builder : {api_key_arg, dotenv_arg, config_arg, config_dir_arg, config_ids_arg,
                        otel_endpoint_arg, log_level_arg}) {
    command.options.push_back(builder());
  }
}

// The form used in usage lines, help and error messages alike: "--port <port>" for an option with
// a value, "--force" for a flag.
std::string placeholder(const OptionSpec& spec) {
  if (spec.kind == ValueKind::Flag) return "--" + spec.name;
  return "--" + spec.name + " <" + spec.name + ">";
}

// Gives, for example, "Usage: corvane <COMMAND>" for the root and "Usage: corvane cli [OPTIONS]
// --interface <interface>" for the cli. Required options are spelled out, and [OPTIONS] appears
// only when at least one option is not required.
std::string usage_line(const CommandSpec& command, const std::string& usage_path) {
  std::string usage = "Usage: " + usage_path;
  if (!command.subcommands.empty()) {
    if (!command.options.empty()) usage += " [OPTIONS]";
    usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return usage;
  }
  bool optional_options = false;
  for (const auto& spec : command.options) optional_options |= !spec.required;
  if (optional_options) usage += " [OPTIONS]";
  for (const auto& spec : command.options) {
    if (spec.required) usage += " " + placeholder(spec);
  }
  if (command.positional) usage += " [" + command.positional->name + "]";
  return usage;
}

// Status 2 with the text in the third field, the one for stderr; help that was asked for uses
// status 0 and the second field instead.
ParseExit usage_error(const CommandSpec& command, const std::string& usage_path,
                      const std::string& message) {
  return ParseExit{2, "",
                   "error: " + message + "\n\n" + usage_line(command, usage_path) +
                       "\n\nFor more information, try '--help'.\n"};
}

// Applied to values from the command line and from the environment, but not to the defaults in the
// specs, which must therefore be valid as written.
bool valid_value(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::Text:
      return true;
    case ValueKind::Path:
      return !value.empty();
    case ValueKind::Boolean:
      return value == "true" || value == "false";
    case ValueKind::Int32: {
      std::string_view digits = value;
      // std::from_chars accepts no leading plus sign, so one is dropped first: "+80" is read as
      // 80.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.empty() || digits.starts_with('+')) return false;
      std::int32_t number = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // Both tests are needed: ec catches 2147483648, which does not fit, and the end check
      // catches "80x", where the conversion stops after the digits.
      return ec == std::errc{} && end == digits.data() + digits.size();
    }
    case ValueKind::Flag:
      return false;
  }
  return false;
}

std::string invalid_value_message(const OptionSpec& spec, std::string_view value) {
  std::string message =
      "invalid value '" + std::string(value) + "' for '" + placeholder(spec) + "'";
  // Path fails only when it is empty, hence the wording about a missing value. Text has no case
  // here because it is never refused.
  switch (spec.kind) {
    case ValueKind::Path:
      message += ": a value is required but none was supplied";
      break;
    case ValueKind::Boolean:
      message += "\n  [possible values: true, false]";
      break;
    case ValueKind::Int32:
      message += ": not a signed 32-bit integer";
      break;
    default:
      break;
  }
  return message;
}

const OptionSpec* find_option(const CommandSpec& command, std::string_view name) {
  for (const auto& spec : command.options) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const CommandSpec* find_subcommand(const CommandSpec& command, std::string_view name) {
  for (const auto& sub : command.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// Reads the words from index on for a command without subcommands. `parsed` arrives with the path
// of subcommands already walked and is returned filled in.
std::expected<ParsedCommandLine, ParseExit> parse_leaf(const CommandSpec& command,
                                                       const std::vector<std::string>& args,
                                                       std::size_t index,
                                                       const std::string& usage_path,
                                                       const EnvLookup& env,
                                                       ParsedCommandLine parsed) {
  // Words left out altogether show the help with status 2, unless a variable supplies at least one
  // option. With CORVANE_CONFIG set, a bare `server` goes on to run, while a bare `cli` goes on
  // and then fails for want of --interface.
  if (index == args.size() && command.help_when_empty) {
    bool any_env = false;
    for (const auto& spec : command.options) any_env |= spec.env && env(*spec.env).has_value();
    if (!any_env) return std::unexpected(ParseExit{2, "", help_text(command, usage_path, env)});
  }

  // Holds the names that conflicts and required options are judged by. Variables are added to it
  // further down, defaults are not.
  std::set<std::string, std::less<>> given;  // options that came from the command line
  bool only_positionals = false;
  for (std::size_t i = index; i < args.size(); ++i) {
    const std::string& word = args[i];
    // After a bare "--" the remaining words lose their option meaning, so even "--help" is taken
    // as a positional.
    if (!only_positionals && word == "--") {
      only_positionals = true;
      continue;
    }
    // Words are handled from left to right, so an unknown option before --help gives the error,
    // and one after it is never reached.
    if (!only_positionals && (word == "--help" || word == "-h")) {
      return std::unexpected(ParseExit{0, help_text(command, usage_path, env), ""});
    }
    if (!only_positionals && word.starts_with("--")) {
      const auto equals = word.find('=');
      // Cuts out the name between the dashes and the equals sign: in "--port=80" the sign is at 6,
      // so four characters from position 2 give "port".
      const std::string_view name = std::string_view(word).substr(
          2, equals == std::string::npos ? std::string::npos : equals - 2);
      const OptionSpec* spec = find_option(command, name);
      if (spec == nullptr) {
        return std::unexpected(usage_error(
            command, usage_path,
            "unexpected argument '" + std::string(word.substr(0, equals)) + "' found"));
      }
      // A repeated option is refused, not overridden by the later one, and this holds for flags
      // too.
      if (given.contains(spec->name)) {
        return std::unexpected(usage_error(
            command, usage_path,
            "the argument '" + placeholder(*spec) + "' cannot be used multiple times"));
      }
      given.insert(spec->name);
      // A flag is recorded in parsed.flags, not in parsed.values, so the typed accessors do not
      // see it.
      if (spec->kind == ValueKind::Flag) {
        if (equals != std::string::npos) {
          return std::unexpected(usage_error(
              command, usage_path,
              "unexpected value '" + word.substr(equals + 1) + "' for '--" + spec->name +
                  "' found; no more were expected"));
        }
        parsed.flags.insert(spec->name);
        continue;
      }
      std::string value;
      if (equals != std::string::npos) {
        // The next word is taken as the value unless it starts with two dashes. "--udp-port -5"
        // therefore reads -5, while a value such as "--x" has to be written with an equals sign.
        value = word.substr(equals + 1);
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        // Advances the loop index as well, so that the value is not read again as a word of its
        // own.
        value = args[++i];
      } else {
        return std::unexpected(usage_error(
            command, usage_path,
            "a value is required for '" + placeholder(*spec) + "' but none was supplied"));
      }
      if (!valid_value(spec->kind, value)) {
        return std::unexpected(usage_error(command, usage_path, invalid_value_message(*spec, value)));
      }
      parsed.values[spec->name] = std::move(value);
      continue;
    }
    // Filled at most once; a second bare word, or the first one for a command without a
    // positional, falls through to the error.
    if (command.positional && !parsed.positional) {
      parsed.positional = word;
      continue;
    }
    return std::unexpected(
        usage_error(command, usage_path, "unexpected argument '" + word + "' found"));
  }

  // Variables stand in for options not on the command line and count as given.
  for (const auto& spec : command.options) {
    // The command line wins, and its variable is then not even checked: a malformed CORVANE_CONFIG
    // does no harm when --config is given.
    if (given.contains(spec.name) || !spec.env) continue;
    auto value = env(*spec.env);
    if (!value) continue;
    if (!valid_value(spec.kind, *value)) {
      return std::unexpected(usage_error(command, usage_path, invalid_value_message(spec, *value)));
    }
    // From here a variable can also clash: CORVANE_CONFIG in the environment together with
    // --config-dir on the command line is a conflict.
    given.insert(spec.name);
    parsed.values[spec.name] = std::move(*value);
  }

  // Must run after the variables are merged and before the defaults are filled in, so that only
  // values someone supplied can conflict.
  for (const auto& spec : command.options) {
    if (!given.contains(spec.name)) continue;
    for (const auto& other : spec.conflicts) {
      if (!given.contains(other)) continue;
      // Cannot be null: `given` holds only names of this command's own options, and `other` was
      // just found in it.
      const OptionSpec* other_spec = find_option(command, other);
      return std::unexpected(usage_error(command, usage_path,
                                         "the argument '" + placeholder(spec) +
                                             "' cannot be used with '" +
                                             placeholder(*other_spec) + "'"));
    }
  }

  for (const auto& spec : command.options) {
    if (spec.required && !given.contains(spec.name)) {
      return std::unexpected(usage_error(
          command, usage_path,
          "the following required arguments were not provided:\n  " + placeholder(spec)));
    }
    // The default goes into the values without being marked as given, so a required option is not
    // satisfied by it.
    if (!given.contains(spec.name) && spec.default_value) {
      parsed.values[spec.name] = *spec.default_value;
    }
  }
  // Without a default the positional stays empty. `runtime install` with no word gets "js-deno".
  if (command.positional && !parsed.positional) parsed.positional = command.positional->default_value;
  return parsed;
}

// Handles one level of subcommands and calls itself for the next, with usage_path growing along
// the way so that messages show the full command, such as "corvane runtime install".
std::expected<ParsedCommandLine, ParseExit> parse_from(const CommandSpec& command,
                                                       const std::vector<std::string>& args,
                                                       std::size_t index,
                                                       const std::string& usage_path,
                                                       const EnvLookup& env,
                                                       ParsedCommandLine parsed) {
  if (command.subcommands.empty()) {
    return parse_leaf(command, args, index, usage_path, env, std::move(parsed));
  }
  if (index == args.size()) {
    if (command.help_when_empty) {
      return std::unexpected(ParseExit{2, "", help_text(command, usage_path, env)});
    }
    // Reached by the root, which does not set help_when_empty; `runtime` does and prints its help
    // above.
    std::string message = "'" + usage_path + "' requires a subcommand but one was not provided\n"
                          "  [subcommands: ";
    for (std::size_t i = 0; i < command.subcommands.size(); ++i) {
      if (i > 0) message += ", ";
      message += command.subcommands[i].name;
    }
    message += ", help]";
    return std::unexpected(usage_error(command, usage_path, message));
  }
  const std::string& word = args[index];
  if (word == "--help" || word == "-h") {
    return std::unexpected(ParseExit{0, help_text(command, usage_path, env), ""});
  }
  // Limited to the root because "--version" has another meaning lower down: `runtime install
  // --version` takes the version to install.
  if (word == "--version" && command.is_root) {
    return std::unexpected(ParseExit{0, "Corvane " + std::string(kVersion) + "\n", ""});
  }
  if (word == "help") {
    // "help" alone shows this command's help; "help <sub>" the subcommand's.
    const CommandSpec* target = &command;
    std::string path = usage_path;
    // Each further word goes one level deeper, so `help runtime install` shows the text for
    // "corvane runtime install". An unknown word is reported with the usage of the command where
    // "help" was typed.
    for (std::size_t i = index + 1; i < args.size(); ++i) {
      const CommandSpec* sub = find_subcommand(*target, args[i]);
      if (sub == nullptr) {
        return std::unexpected(usage_error(command, usage_path,
                                           "unrecognized subcommand '" + args[i] + "'"));
      }
      target = sub;
      path += " " + sub->name;
    }
    return std::unexpected(ParseExit{0, help_text(*target, path, env), ""});
  }
  const CommandSpec* sub = find_subcommand(command, word);
  if (sub == nullptr) {
    // Options are not accepted ahead of a subcommand, so a word with a leading dash gets the
    // wording for arguments, not for commands.
    const std::string message = word.starts_with("-")
                                    ? "unexpected argument '" + word + "' found"
                                    : "unrecognized subcommand '" + word + "'";
    return std::unexpected(usage_error(command, usage_path, message));
  }
  // The path records which command was chosen: `corvane runtime install` leaves "runtime" and
  // "install" in it, in that order.
  parsed.path.push_back(sub->name);
  return parse_from(*sub, args, index + 1, usage_path + " " + sub->name, env, std::move(parsed));
}

}  // namespace

OptionSpec api_key_arg() {
  auto spec = with_env(option("api-key", ValueKind::Text,
                              "Platform API Key (defaults to the key stored by `corvane login`)"),
                       "CORVANE_API_KEY");
  // Help normally prints the current value of a variable; this keeps the key out of that text,
  // which shows "[env: CORVANE_API_KEY=]".
  spec.hide_env_value = true;
  return spec;
}

OptionSpec dotenv_arg() {
  return with_env(option("dotenv", ValueKind::Path, "Specific dotenv file"), "CORVANE_DOTENV");
}

OptionSpec config_arg() {
  auto spec = with_env(option("config", ValueKind::Path, "Specific config file"), "CORVANE_CONFIG");
  // The three configuration sources each list the other two. One side would be enough for
  // detection, as the check goes through every given option, but the order of names in the message
  // follows the option declared first.
  spec.conflicts = {"config-dir", "config-ids"};
  return spec;
}

OptionSpec config_dir_arg() {
  auto spec = with_env(
      option("config-dir", ValueKind::Path, "Serve config files from target directory"),
      "CORVANE_CONFIG_DIR");
  spec.conflicts = {"config", "config-ids"};
  return spec;
}

OptionSpec config_ids_arg() {
  auto spec = with_env(option("config-ids", ValueKind::Text,
                              "Serve hosted configs - use * for all, otherwise supply an array of "
                              "comma delimited uuids"),
                       "CORVANE_CONFIG_IDS");
  spec.conflicts = {"config", "config-dir"};
  return spec;
}

OptionSpec otel_endpoint_arg() {
  return with_env(option("otel-endpoint", ValueKind::Text, "Open Telemetry endpoint"),
                  "CORVANE_OTEL_ENDPOINT");
}

// The kind is Text, so the parser accepts any word here and does not compare it with the levels in
// the help.
OptionSpec log_level_arg() {
  return with_default(
      with_env(option("log-level", ValueKind::Text,
                      "Log Levels: info, debug, warning, error, trace, critical"),
               "CORVANE_LOG_LVL"),
      "info");
}

// Address, port, UDP port, staging, log level and metrics address have defaults and so are present
// after a successful parse; the two docs options stay absent unless supplied.
CommandSpec server_command() {
  CommandSpec command{.name = "server", .about = "Corvane Engine: Server Mode"};
  add_shared(command);
  command.options.push_back(
      with_default(option("address", ValueKind::Text, "HTTP bind address"), "0.0.0.0"));
  command.options.push_back(with_default(option("port", ValueKind::Int32, "HTTP Port"), "4111"));
  command.options.push_back(
      with_default(option("udp-port", ValueKind::Int32, "UDP Port"), "4119"));
  command.options.push_back(staging_arg());
  command.options.push_back(
      with_env(option("docs-title", ValueKind::Text,
                      "Title shown in auto-generated API documentation"),
               "CORVANE_DOCS_TITLE"));
  command.options.push_back(
      with_env(option("docs-description", ValueKind::Text,
                      "Description shown in auto-generated API documentation"),
               "CORVANE_DOCS_DESCRIPTION"));
  command.options.push_back(with_default(
      with_env(option("metrics-address", ValueKind::Text,
                      "Prometheus /metrics bind (self-hosted): host:port, or 'off' to disable. "
                      "'off' also drops per-request instrumentation. Default is loopback so "
                      "metrics are not exposed on the public API bind; set 0.0.0.0:<port> only "
                      "behind a firewall."),
               "CORVANE__METRICS_BIND"),
      "127.0.0.1:9090"));
  command.help_when_empty = true;
  return command;
}

CommandSpec cli_command() {
  CommandSpec command{.name = "cli", .about = "Corvane Engine: CLI Mode"};
  add_shared(command);
  command.options.push_back(option("run-tests", ValueKind::Boolean, "Run tests"));
  auto interface = option("interface", ValueKind::Text, "Interface to run");
  // Has no variable and no default, so it must come from the command line.
  interface.required = true;
  command.options.push_back(std::move(interface));
  command.options.push_back(staging_arg());
  // Concurrent runs on one host each need a port of their own (0: any free one).
  command.options.push_back(
      with_default(option("udp-port", ValueKind::Int32, "UDP Port"), "4119"));
  command.help_when_empty = true;
  return command;
}

CommandSpec login_command() {
  CommandSpec command{.name = "login",
                      .about = "Corvane Engine: connect this machine to your account"};
  command.options.push_back(option("no-browser", ValueKind::Flag,
                                   "Print the approval link instead of trying to open a browser"));
  return command;
}

CommandSpec logout_command() {
  return CommandSpec{.name = "logout",
                     .about = "Corvane Engine: forget this machine's stored credentials"};
}

CommandSpec whoami_command() {
  return CommandSpec{.name = "whoami",
                     .about = "Corvane Engine: show what this machine is connected to"};
}

CommandSpec runtime_command() {
  CommandSpec install{.name = "install", .about = "Download a runtime worker for this machine"};
  // The optional word after `install`; with the default in place, the parser yields a name even
  // when the user gives none.
  install.positional =
      PositionalSpec{"runtime", "js-deno", "Which runtime, as <language>-<implementation>"};
  install.options.push_back(option("version", ValueKind::Text,
                                   "Install a specific version instead of the published latest"));
  install.options.push_back(
      option("dir", ValueKind::Text, "Install here instead of beside the corvane binary"));
  install.options.push_back(
      option("force", ValueKind::Flag, "Replace an already-installed worker"));

  CommandSpec command{.name = "runtime",
                      .about = "Corvane Engine: manage script runtimes for the code: action"};
  command.subcommands.push_back(std::move(install));
  command.subcommand_required = true;
  command.help_when_empty = true;
  return command;
}

CommandSpec root_command() {
  CommandSpec root{.name = "corvane", .about = "Corvane Engine"};
  // This order is also the order of the command list in the help and in the missing-subcommand
  // message.
  root.subcommands = {server_command(), cli_command(),    login_command(),
                      logout_command(), whoami_command(), runtime_command()};
  root.subcommand_required = true;
  root.is_root = true;
  return root;
}

// Needs the environment because each option with a variable shows that variable's current value,
// unless the spec hides it.
std::string help_text(const CommandSpec& command, const std::string& usage_path,
                      const EnvLookup& env) {
  std::string text;
  if (command.is_root) {
    text += command.about + "\nVersion: " + std::string(kVersion) + " \n\n" +
            usage_line(command, usage_path) + " \n\n";
  } else {
    text += command.about + "\n\n" + usage_line(command, usage_path) + "\n\n";
  }
  if (!command.subcommands.empty()) {
    text += "Commands:\n";
    for (const auto& sub : command.subcommands) {
      std::string name = "  " + sub.name;
      // Pads names to a column of 12, with at least two spaces after longer ones: "  cli" grows
      // from 5 to 12, while a ten-letter name would take 14. The fixed "help" line below is spaced
      // by hand to the same column.
      name.resize(std::max<std::size_t>(name.size() + 2, 12), ' ');
      text += name + sub.about + "\n";
    }
    text += "  help      Print this message or the help of the given subcommand(s)\n\n";
  }
  if (command.positional) {
    text += "Arguments:\n  [" + command.positional->name + "]  " + command.positional->help;
    if (command.positional->default_value) {
      text += " [default: " + *command.positional->default_value + "]";
    }
    text += "\n\n";
  }
  text += "Options:\n";
  for (const auto& spec : command.options) {
    text += "      " + placeholder(spec) + "\n          " + spec.help;
    if (spec.env) {
      text += " [env: " + *spec.env + "=";
      if (!spec.hide_env_value) {
        if (auto value = env(*spec.env)) text += *value;
      }
      text += "]";
    }
    if (spec.default_value) text += " [default: " + *spec.default_value + "]";
    text += "\n";
  }
  text += "  -h, --help\n          Print help\n";
  if (command.is_root) text += "  -V, --version\n          Print version\n";
  return text;
}

// `args` must not include the program name, since its first element is already read as a
// subcommand or option.
std::expected<ParsedCommandLine, ParseExit> parse_command_line(const CommandSpec& command,
                                                               const std::vector<std::string>& args,
                                                               const EnvLookup& env) {
  // The short form is recognised only as the very first word; "--version" is handled during the
  // walk.
  if (command.is_root && !args.empty() && args.front() == "-V") {
    return std::unexpected(ParseExit{0, "Corvane " + std::string(kVersion) + "\n", ""});
  }
  return parse_from(command, args, 0, "corvane", env, ParsedCommandLine{});
}

// With a fixed mode the words hold no subcommand: the server's options come first, and usage reads
// "corvane [OPTIONS]". The managed modes have no command line to parse, and the remaining modes
// get the full command tree.
std::optional<CommandSpec> command_for_mode(RunMode mode) {
  switch (mode) {
    case RunMode::Server:
      return server_command();
    case RunMode::Cli:
      return cli_command();
    case RunMode::ManagedServer:
    case RunMode::ManagedContainer:
      return std::nullopt;
    default:
      return root_command();
  }
}

// The base of the other accessors. nullopt means that the option had no word, variable or default,
// or that its name is not among the values, as with flags.
std::optional<std::string> ParsedCommandLine::text(std::string_view name) const {
  if (auto it = values.find(name); it != values.end()) return it->second;
  return std::nullopt;
}

std::optional<std::filesystem::path> ParsedCommandLine::path_value(std::string_view name) const {
  if (auto value = text(name)) return std::filesystem::path(*value);
  return std::nullopt;
}

// Repeats the conversion of the earlier check, plus sign included, so a value that passed as Int32
// converts here. An option of another kind whose text is no integer gives nullopt.
std::optional<std::int32_t> ParsedCommandLine::int32(std::string_view name) const {
  auto value = text(name);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::optional<bool> ParsedCommandLine::boolean(std::string_view name) const {
  auto value = text(name);
  if (!value) return std::nullopt;
  // Anything but "true" reads as false, which is exact for Boolean options because the parser
  // admits just the two words.
  return *value == "true";
}

}  // namespace corvane::program
