#pragma once
// What a script that does not parse leaves open at its end. The engine parses a script inside the
// lines that wrap it (an async function body), so a script that never closes a bracket, a string,
// a template or a comment, or that closes a bracket it never opened, fails only in those lines:
// the engine's words then name the wrapping's tokens and its place lies past the script. This
// reading of the script's own text finds the place to name instead.

#include <string>
#include <string_view>

namespace corvane::script {

// The failure text of a script whose parse failed past its own last line: the first closing
// bracket it has no opening for ("Unexpected token '}' at line 1, column 11"), else the innermost
// bracket, string, template or comment it opens and never closes ("'{' is never closed at line 2,
// column 9"), else its end ("Unexpected end of the script at line 1, column 11"). Lines and
// columns count from 1, columns in characters, as the engine's places do.
std::string failure_past_the_end(std::string_view source);

}  // namespace corvane::script
