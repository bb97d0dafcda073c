#pragma once
// The word lists of an interface's own keys.

#include "config/model/choice.hpp"

namespace corvane::config {

// When the HTTP response is given: after every action, or at once with 202.
enum class Respond { Complete, Early };

// Output mode of an interface.
enum class InterfaceOutput { Http, Cli, None };

extern const SchemaDocs respond_schema;
template <>
inline const WordEnum word_enum<Respond>{"Respond", {"complete", "early"}, &respond_schema};
template <>
inline const WordEnum word_enum<InterfaceOutput>{"InterfaceOutput", {"http", "cli", "none"}};

}  // namespace corvane::config
