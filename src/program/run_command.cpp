#include "program/run_command.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "core/egress.hpp"
#include "core/log.hpp"
#include "core/node_environment.hpp"
#include "core/log_setup.hpp"
#include "core/system_info.hpp"
#include "program/account.hpp"
#include "program/cli_run.hpp"
#include "program/arguments.hpp"
#include "program/command_line.hpp"
#include "program/descriptor_parts.hpp"
#include "program/dotenv.hpp"
#include "program/environment.hpp"
#include "program/housekeeping.hpp"
#include "program/login.hpp"
#include "program/managed_run.hpp"
#include "program/server_run.hpp"
#include "program/start_configs.hpp"
#include "program/tracing.hpp"
#include "program/udp_socket.hpp"
#include "runners/process_services.hpp"
#include "script/runtime_install.hpp"
#include "state/state_record.hpp"
#include "template_sources/variable_sources.hpp"

namespace corvane::program {

namespace {

constexpr const char* kArgumentsTarget = "corvane_agent::arguments";

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The target triple the engine was built for.
constexpr std::string_view build_host() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-unknown-linux-gnu";
#endif
}

// Variables of the --dotenv file join the environment without replacing any that are set. The
// file must be usable as a whole: logging does not exist yet to report a partial load.
std::expected<void, std::string> load_dotenv_option(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot open the dotenv file " + path.string());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected("cannot read the dotenv file " + path.string());
  const auto parsed = parse_dotenv(text, environment_value);
  if (parsed.malformed_line) {
    return std::unexpected("cannot parse the dotenv file " + path.string() + " at line " +
                           std::to_string(*parsed.malformed_line));
  }
  for (const auto& [key, value] : parsed.assignments) {
    if (!environment_value(key)) ::setenv(key.c_str(), value.c_str(), 1);
  }
  return {};
}

void resolve_account(const ParsedCommandLine& parsed, Arguments& arguments) {
  if (auto given = parsed.text("api-key"); given && !given->empty()) {
    arguments.api_key = std::move(given);
    return;
  }
  if (auto stored = read_credentials(); stored && !stored->api_key.empty()) {
    arguments.api_key = std::move(stored->api_key);
    if (!stored->organization_uuid.empty()) {
      arguments.organization = std::move(stored->organization_uuid);
    }
  }
}

// What references such as `internal::port` read of the running command: its listening options.
template_sources::ProcessFacts process_facts(RunMode effective, const Arguments& arguments) {
  template_sources::ProcessFacts facts;
  facts.run_mode = effective;
  facts.state_routing.run_mode = effective;
  template_sources::CommandOptions options;
  options.address = arguments.address;
  // A port outside the 16-bit range stops the server before it serves; no reference reads it.
  if (arguments.port && *arguments.port >= 0 && *arguments.port <= 65535) {
    options.port = static_cast<std::uint16_t>(*arguments.port);
  }
  options.api_key = arguments.api_key;
  facts.command_options = std::move(options);
  facts.organization_uuid = arguments.organization;
  // A process that runs for an organization asks the control plane's API for its hosted
  // variables; the key travels there, so the address is held to https (or a loopback host).
  if (auto base = api_base_from_environment()) {
    facts.api_base_url = std::move(*base);
  } else if (facts.organization_uuid) {
    CORVANE_WARN(kArgumentsTarget, "hosted variables cannot be fetched", {"error", base.error()});
  }
  return facts;
}

boost::asio::awaitable<CommandResult> start_up(SettledCommand command) {
  const RunMode mode = command.mode;
  const RunMode effective = command.effective;
  const ParsedCommandLine& parsed = *command.parsed;
  const auto level = parsed.text("log-level");
  log::init_logger(level ? std::optional<std::string_view>(*level) : std::nullopt, effective);
  if (command.withheld) {
    CORVANE_DEBUG(kArgumentsTarget, "node environment withheld",
                  {"variables", static_cast<std::uint64_t>(command.withheld->variables)},
                  {"threads", static_cast<std::uint64_t>(command.withheld->threads)});
  }

  Arguments arguments = arguments_from(mode, effective, parsed);
  if (effective == RunMode::Server) {
    if (auto room = check_descriptor_room(); !room) co_return std::unexpected(room.error());
  }
  resolve_account(parsed, arguments);
  state::set_node_organization(arguments.organization.value_or(""));

  // The process-wide seams (configuration-wide marker expansion, the plan compiler that marks the
  // values to resolve, the pattern compiler) go in before the first configuration loads and
  // before any run services are made.
  runners::install_process_services(process_facts(effective, arguments));
  const std::size_t configs_local = co_await load_start_configurations(arguments);

  CORVANE_INFO(kArgumentsTarget, "starting up", {"version", std::string_view("3.11.0")},
               {"git_version", std::string_view("v3.11.0")}, {"host", build_host()},
               {"configs_local", static_cast<std::uint64_t>(configs_local)});

  arguments.config_ids = parsed.text("config-ids");
  if (auto endpoint = parsed.text("otel-endpoint")) {
    arguments.otel_endpoint = endpoint;
    if (auto traced = init_tracing(*endpoint); !traced) {
      CORVANE_ERROR(kArgumentsTarget, "failed to initialize OTel tracer \u2014 tracing disabled",
                    {"error", std::string_view(traced.error())},
                    {"endpoint", std::string_view(*endpoint)});
    }
  }

  store_arguments(arguments);
  set_udp_line_socket();
  if (effective == RunMode::Cli) {
    auto run = run_cli(arguments);
    co_return co_await std::move(run);
  }
  auto serve = run_server(arguments);
  co_return co_await std::move(serve);
}

// The commands that end before the rest of start-up: they settle nothing of the environment.
bool is_one_shot(std::string_view chosen) {
  return chosen == "login" || chosen == "logout" || chosen == "whoami" || chosen == "runtime";
}

boost::asio::awaitable<CommandResult> run_one_shot(SettledCommand command) {
  const ParsedCommandLine& parsed = *command.parsed;
  if (command.one_shot == "login") {
    init_system_info();
    auto login = login_device_flow(parsed.flag("no-browser"), std::cout);
    auto logged_in = co_await std::move(login);
    std::cout.flush();
    exit_on_error(logged_in);
    co_return 0;
  }
  if (command.one_shot == "logout" || command.one_shot == "whoami") {
    const auto outcome = command.one_shot == "logout" ? logout(std::cout) : show_whoami(std::cout);
    std::cout.flush();
    exit_on_error(outcome);
    co_return 0;
  }
  script::InstallRequest install;
  if (parsed.positional) install.runtime = *parsed.positional;
  install.version = parsed.text("version");
  install.dir = parsed.path_value("dir");
  install.force = parsed.flag("force");
  auto op = script::install_runtime(std::move(install));
  auto installed = co_await std::move(op);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return 0;
}

}  // namespace

SettledCommand settle_command(RunMode mode, std::vector<std::string> args) {
  SettledCommand settled{.mode = mode, .effective = mode};
  if (const auto command = command_for_mode(mode)) {
    auto result = parse_command_line(*command, args, environment_value);
    if (!result) {
      write_to(stdout, result.error().out);
      write_to(stderr, result.error().err);
      settled.ended = result.error().status;
      return settled;
    }
    settled.parsed = std::move(*result);
    const std::string_view chosen =
        settled.parsed->path.empty() ? command->name : settled.parsed->path.front();
    if (is_one_shot(chosen)) {
      settled.one_shot = std::string(chosen);
      return settled;
    }
    settled.effective = chosen == "cli" ? RunMode::Cli : RunMode::Server;
  }

  store_run_mode(settled.effective);
  // Where a run's connections may go, settled before anything connects.
  if (auto egress = core::install_egress_policy(settled.effective); !egress) {
    settled.ended = std::unexpected(egress.error());
    return settled;
  }
  // The file's variables join the environment before it is withheld, so that what they set for
  // client libraries is withheld too.
  if (settled.parsed) {
    if (auto dotenv = settled.parsed->path_value("dotenv")) {
      if (auto loaded = load_dotenv_option(*dotenv); !loaded) {
        settled.ended = std::unexpected(loaded.error());
        return settled;
      }
    }
  }
  // What client libraries would read of the node's environment for every run's connection.
  if (core::egress_checked(core::Reach::Run)) settled.withheld = core::withhold_node_environment();
  return settled;
}

boost::asio::awaitable<CommandResult> run_command(SettledCommand command) {
  if (command.ended) co_return std::move(*command.ended);
  if (!command.one_shot.empty()) {
    auto one_shot = run_one_shot(std::move(command));
    co_return co_await std::move(one_shot);
  }
  init_system_info();

  switch (command.effective) {
    case RunMode::Server:
    case RunMode::Cli:
    {
      auto started = start_up(std::move(command));
      co_return co_await std::move(started);
    }
    case RunMode::ManagedServer:
      store_arguments(Arguments{.run_mode = command.mode});
      co_await run_server_managed();
      co_return 0;
    default:
      store_arguments(Arguments{.run_mode = command.mode});
      set_udp_line_socket();
      co_return 0;
  }
}

}  // namespace corvane::program
