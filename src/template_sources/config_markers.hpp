#pragma once
// Substitution of the variable and environment markers of a whole configuration text before the
// configuration is read, so that every reader sees the final values.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/run_mode.hpp"
#include "templates/template_value.hpp"

namespace corvane::config {
struct HiddenValue;
}

namespace corvane::template_sources {

// Resolves one reference (the marker's content without "a|" and "|") against the configuration
// being loaded; an empty message list means it named nothing.
using MarkerResolver = std::function<boost::asio::awaitable<std::expected<std::string, templates::Messages>>(
    std::string reference)>;

// The references of a scalar that the configuration-wide pass attempts: those beginning with
// "var", "cx_var" or, outside the managed run modes, "env", each with the whole marker text, left
// to right without overlap.
struct ConfigMarker {
  std::string marker;     // "a|var::region|"
  std::string reference;  // "var::region"
};
std::vector<ConfigMarker> find_config_markers(std::string_view scalar, RunMode mode);

// Evaluates one whole marker (its steps included) of a setting that no run resolves, named as a
// configuration writes it ("global.databases.notes.conn_string"); fails when the marker gives no
// value.
using SettingEvaluator =
    std::function<boost::asio::awaitable<std::expected<std::string, templates::Messages>>(
        std::string marker, std::string_view setting)>;

// Reads the YAML text and resolves the markers of every value scalar (mapping keys untouched),
// rewriting only those scalars in place: the rest of the text stays byte for byte. An
// `expression` keeps its markers (the assertion binds what each reads as a literal); what they
// read is noted all the same. A scalar that
// is exactly one marker takes the YAML type of its value (numbers, booleans and null plain,
// collections as JSON flow text); any other result is written as a double-quoted text. A marker
// that does not resolve stays as written. No run resolves a database entry of `global.databases`,
// so a marker of these references that has steps is evaluated whole there by `evaluate` (when
// given), as a run evaluates one elsewhere: `a|env::DB -> default('...')|` gives the variable, or
// the fallback. Every value a plain marker gave (all of them confidential) is noted into
// `substituted`, when given, beside the marker. Fails only with "Failed to parse config: " and the
// YAML layer's message.
boost::asio::awaitable<std::expected<std::string, std::string>> interpolate_config_globals(
    std::string text, RunMode mode, MarkerResolver resolve, SettingEvaluator evaluate = {},
    std::vector<config::HiddenValue>* substituted = nullptr);

}  // namespace corvane::template_sources
