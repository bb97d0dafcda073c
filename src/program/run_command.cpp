#include "program/run_command.hpp"

#include <cstdio>
#include <string_view>

namespace corvane::program {

namespace {

constexpr std::string_view kUsage = "Usage: corvane <COMMAND>\n";

void write_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

// No subcommand is implemented yet: only help and the usage errors.
boost::asio::awaitable<CommandResult> run_command(RunMode /*mode*/, std::vector<std::string> args) {
  if (!args.empty() && args.front() == "--help") {
    write_stderr(kUsage);
    co_return 0;
  }
  if (!args.empty()) {
    write_stderr("error: unrecognized subcommand '" + args.front() + "'\n\n");
  }
  write_stderr(kUsage);
  co_return 2;
}

}  // namespace corvane::program
