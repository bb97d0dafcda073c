#include "program/main_task.hpp"

#include <utility>

#include "program/dotenv.hpp"
#include "program/run_mode_select.hpp"

namespace corvane::program {

boost::asio::awaitable<CommandResult> main_task(std::vector<std::string> args) {
  // First, so that everything reading the environment later sees the file's variables.
  load_dotenv();

  // TLS: OpenSSL 3 needs no process-wide backend installed; each TLS context sets its own cipher
  // suites and groups.

  // Sealed configuration bundles (__CX_DEC_CFG opens one, __CX_ENC_CFG seals one) are handled
  // here, ahead of CX_RUN_MODE, once they are supported.

  const RunMode mode = run_mode_from_environment();
  auto command = run_command(mode, std::move(args));
  co_return co_await std::move(command);
}

}  // namespace corvane::program
