/*
 * Defines the documentation of the ProxyHeaders choice.
 */
#include "config/types/proxy_headers.hpp"

namespace corvane::config {

// The two texts follow the order of the variant's alternatives: bool, then list.
const SchemaDocs ProxyHeaders::schema_docs{
    "http",
    "Which headers are passed through from the incoming request.",
    {"When true, all incoming headers are passed through.",
     R"md(When a list, only the named headers are passed through; an empty list passes none.)md"}};

}  // namespace corvane::config
