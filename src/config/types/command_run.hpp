#pragma once
// Settings of a command step that runs one command line: the `command` key of an action.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/types/command_parse.hpp"
#include "config/types/exit_expectation.hpp"

namespace corvane::config {

#define COMMAND_RUN_FIELDS(F)                                                                      \
  F(std::optional<std::string>, timeout,                                                           \
    .doc("How long the command may run before it is killed, such as 30s"))                         \
  F(std::optional<std::string>, name, .doc("Label of the command in traces and logs"))             \
  F(std::optional<std::string>, shell, .resolution(Resolution::Never)                              \
    .doc("POSIX shell that executes run as `<shell> -c <run>`; no shell when absent"))            \
  F(std::string, run, .resolution(Resolution::Never)                                               \
    .doc("The command line to execute, split into words as a POSIX shell would"))                  \
  F(std::optional<CommandParse>, parse, .doc("How to read the standard output"))                   \
  F(std::optional<CommandParse>, parse_stderr, .doc("How to read the standard error output"))      \
  F(std::optional<ExitExpectation>, expect_exit,                                                   \
    .omit_when_absent().resolution(Resolution::Never)                                             \
    .doc("Exit codes that count as success; 0 when absent"))
struct CommandRun {
  CORVANE_RECORD_FIELDS(COMMAND_RUN_FIELDS)
  bool operator==(const CommandRun&) const = default;
};

}  // namespace corvane::config
