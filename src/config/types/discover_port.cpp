#include "config/types/discover_port.hpp"

namespace corvane::config {

const SchemaDocs DiscoverPort::schema_docs{
    "discover",
    R"md(A port: a literal number, or a marker that resolves to one.

Every other field of a `discover` block can hold a marker, because it is a string. A
port field that takes only numbers cannot: a marker such as `a|cx_var::SERVICE_PORT|`
in it is still text when the config is read, and loading fails with a type error. The
string form is therefore accepted and parsed into a number after interpolation.)md",
    {"`port: 8080`",
     R"md(A marker such as `a|cx_var::SERVICE_PORT->default(8080)|`, or a quoted "8080". It is
still a marker when the config is parsed and is resolved once interpolation has run.)md"}};

}  // namespace corvane::config
