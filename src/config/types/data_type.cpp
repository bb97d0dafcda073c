#include "config/types/data_type.hpp"

namespace corvane::config {

const SchemaDocs data_type_schema{
    "http",
    {},
    {{},
     {},
     R"md(Newline-delimited JSON: one complete JSON document per line. A format of its own
rather than a fall-back taken when JSON parsing fails, because guessing would turn a
truncated document silently into "the lines that happened to parse": the server says
which format it sends, and the engine believes it.)md",
     {},
     {}}};

}  // namespace corvane::config
