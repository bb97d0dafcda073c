#pragma once
// The body of main: builds the runtime, runs the main task to completion and turns its outcome
// into the exit status.

#include <cstdio>

#include "program/run_command.hpp"

namespace corvane::program {

int run_main(int argc, char** argv);

// The exit status for a main task outcome; an error is written as "Error: <message>\n" to `err`.
int report_outcome(const CommandResult& result, std::FILE* err);

}  // namespace corvane::program
