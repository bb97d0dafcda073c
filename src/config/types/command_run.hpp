/*
 * Declares the CommandRun record. Standard output and standard error share the type CommandParse,
 * so both accept the same keys.
 */
#pragma once
// Settings of a command step that runs one command line: the `command` key of an action.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/types/command_parse.hpp"
#include "config/types/exit_expectation.hpp"

namespace corvane::config {

// `run` is the one field that is not optional. The examples are raw literals that include their
// quotes: R"("30s")" is the text "30s" with both quotation marks, thus a JSON string and not a
// bare word. Resolution::Never is set on `shell`, `run` and `expect_exit`, but not on the other
// fields.
#define COMMAND_RUN_FIELDS(F)                                                                      \
  F(std::optional<std::string>, timeout, .example(R"("30s")").example(R"("2m")"))                  \
  F(std::optional<std::string>, name, )                                                            \
  F(std::optional<std::string>, shell, .resolution(Resolution::Never).example(R"("/bin/sh")")      \
    .example(R"("/bin/bash")"))                                                                    \
  F(std::string, run, .resolution(Resolution::Never))                                              \
  F(std::optional<CommandParse>, parse, )                                                          \
  F(std::optional<CommandParse>, parse_stderr, )                                                   \
  F(std::optional<ExitExpectation>, expect_exit,                                                   \
    .omit_when_absent().resolution(Resolution::Never))
struct CommandRun {
  CORVANE_RECORD_FIELDS(COMMAND_RUN_FIELDS)
  bool operator==(const CommandRun&) const = default;
};

}  // namespace corvane::config
