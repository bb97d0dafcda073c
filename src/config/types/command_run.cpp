/*
 * Attaches help texts to the CommandRun record; no command is started here.
 */
#include "config/types/command_run.hpp"

namespace corvane::config {

namespace {

// An `expect_exit` of `[0, 2]` makes exit code 2 a success and 1 a failure; without the key, 2
// fails as well. The `shell` text describes how values are quoted into `run`, and both of those
// fields are marked Resolution::Never in the header, so a change to that marking calls for another
// look at this text.
constexpr std::pair<std::string_view, std::string_view> kCommandRunFieldDocs[] = {
    {"timeout", R"md(How long the command may run before it and its whole process group are killed, as a
duration text.)md"},
    {"name", R"md(A label for the command in traces and logs. Purely cosmetic: it does not change the
run.)md"},
    {"shell", R"md(The shell that executes `run`, as `<shell> -c <run>`. When absent, the platform's
shell (`/bin/sh`) is used; set it when the command depends on a particular shell. Either
way every substituted value is quoted for a POSIX shell, so a value from a request stays
one piece of its word and never becomes shell syntax.)md"},
    {"run", R"md(The command line to execute.

## Example
```yaml
run: curl -fsS http://localhost:8080/healthz
```)md"},
    {"parse", R"md(How the command's standard output is read. Without it the output stays one plain
string; set it when the command emits structured data that later steps use.)md"},
    {"parse_stderr", R"md(How standard error is read, for commands that report structured errors there.)md"},
    {"expect_exit", R"md(Which exit codes count as a successful action; when absent, exit code 0 alone does.
An exit code is the command's own failure signal, exactly as a status code is an HTTP
server's, and it decides the action's outcome the same way: this is what makes
`retry`, `run_when_failed` and error branches work against a failing command. Accepts
one code (`0`), a list (`[0, 2]`), or `any`, which restores the earlier behaviour of
ignoring the exit code entirely.)md"},
};

}  // namespace

// Uses the same module name, `command`, as the nested CommandParse records.
CORVANE_RECORD_INFO(CommandRun,
                    COMMAND_RUN_FIELDS, .module_name("command").docs(kCommandRunFieldDocs))

}  // namespace corvane::config
