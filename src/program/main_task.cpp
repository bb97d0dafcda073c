#include "program/main_task.hpp"

#include <utility>

#include "core/tls_policy.hpp"
#include "program/dotenv.hpp"
#include "program/environment.hpp"
#include "program/sealed_bundle.hpp"
#include "program/run_mode_select.hpp"

namespace corvane::program {

SettledCommand settle_process(std::vector<std::string> args) {
  // First, so that everything reading the environment later sees the file's variables.
  load_dotenv();

  // One TLS policy for every client and server of the process, in place before anything can make
  // a TLS context.
  if (auto policy = tls::install_process_policy(); !policy) {
    return SettledCommand{.ended = std::unexpected(policy.error())};
  }

  // An opened bundle makes this a managed server whatever CX_RUN_MODE says; sealing is a one-shot
  // tool run that starts nothing else. Failures of either end the process with status 101.
  RunMode mode = RunMode::Unset;
  if (auto bundle = environment_value("__CX_DEC_CFG")) {
    decrypt_config_envelope(*bundle);
    mode = RunMode::ManagedServer;
  } else if (auto plain = environment_value("__CX_ENC_CFG")) {
    encrypt_config_envelope(*plain);
    return SettledCommand{.ended = 0};
  } else {
    mode = run_mode_from_environment();
  }
  return settle_command(mode, std::move(args));
}

boost::asio::awaitable<CommandResult> main_task(SettledCommand settled) {
  auto command = run_command(std::move(settled));
  co_return co_await std::move(command);
}

}  // namespace corvane::program
