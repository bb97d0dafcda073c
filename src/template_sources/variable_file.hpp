#pragma once
// The variable file named by CORVANE__CX_VAR_FILE: a YAML map of "cx_var::" values read once per
// process and consulted after the CORVANE__CX_VAR__ environment variables.

#include <map>
#include <optional>
#include <string>

namespace corvane::template_sources {

// Reads the file at `path` (nothing: no file, no warning) into name-to-text pairs: booleans,
// numbers and strings as text; entries with other keys or values are skipped. A file that cannot
// be read as UTF-8, or that is not a YAML mapping, gives an empty map and one WARN event.
std::map<std::string, std::string> load_variable_file(const std::optional<std::string>& path);

// Points the local variable lookup of the template engine at the map of CORVANE__CX_VAR_FILE,
// which is loaded on its first use and kept for the life of the process.
void install_variable_file_lookup();

}  // namespace corvane::template_sources
