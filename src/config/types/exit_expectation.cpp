#include "config/types/exit_expectation.hpp"

namespace corvane::config {

const SchemaDocs ExitExpectation::schema_docs{
    "command",
    "`expect_exit:` takes one code, a list of codes, or `any`.",
    {{},
     {},
     R"md(A named expectation. Only `any` is meaningful: every exit code counts as success. Any
other text matches no exit code, so a misspelt name makes the action fail rather than
pass.)md"}};

}  // namespace corvane::config
