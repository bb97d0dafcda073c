#pragma once
// Where the text of a resolution came from, and what a marker may read because of it.
//
// A value read from run data (request values, action results, the state store, anything a
// reference spelled by run data gives) enters the text of a resolution as one span between two
// private-use marks, U+E010 and U+E011, and keeps them through every later pass. The marker finder
// steps over such a span as over one character: run data can neither open nor close a marker, and
// a marker whose text holds a span was spelled, at least in part, by run data. Which source such a
// marker may read is decided by `reference_reach` from that fact alone, never from what the data
// says. The marks leave with the final text.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {
struct HiddenValue;
}

namespace corvane::templates {

inline constexpr std::string_view data_open = "\uE010";
inline constexpr std::string_view data_close = "\uE011";

// The text as one span of run data. Marks it carried are dropped first, so spans never nest and a
// value cannot close its own span early.
std::string as_data(std::string text);

// Whether a text holds a span of run data.
bool holds_data(std::string_view text);

// One past the closing mark of the span whose opening mark stands at `at`; npos when it has none.
std::size_t data_span_end(std::string_view text, std::size_t at);

// The text without its marks, in place or as a copy.
void drop_data_marks(std::string& text);
std::string without_data_marks(std::string_view text);

// The beginnings of the references to the configuration's own values; "uuid" and "org_uuid" are
// such references too, as whole texts.
inline constexpr std::array<std::string_view, 9> trusted_source_prefixes = {
    "var::",     "cx_var::",   "env::",   "template::", "secret::",
    "include::", "internal::", "string(", "timestamp:"};

// Whether a reference, read without surrounding blanks and one escaping form (quotes,
// json_esc(...) and the like), names a source of the configuration's own values: variables, the
// environment, hosted variables, templates, secrets, includes, the listening settings, literals,
// the clock, "uuid" and "org_uuid".
bool names_trusted_source(std::string_view reference);

// False for the trusted sources, whose values may hold further markers; true for request and
// action data, for values read back from the state store and for any reference written in an
// escaping form (quotes, json_esc(...), single_quote(...), double_quote(...), json_stringify(...)),
// whose values are data.
bool is_data_reference(std::string_view reference);

// Who spelled the text of a marker.
struct Spelling {
  bool data = false;          // run data, in whole or in part
  bool confidential = false;  // the value of a variable, secret, environment variable, ...
};

// What a marker may read.
enum class Reach {
  Sources,  // spelled by the configuration and its trusted values alone: every source
  RunData,  // spelled in part by run data: request values and action results, nothing else
  Text,     // spelled in part by run data and naming a trusted source: it stays the text it is
  Nothing,  // spelled by run data together with a confidential value: it reads nothing
};

// The one decision of which source a reference may read. `reference` is the marker's reference
// as it reads (bars unescaped, no marks); it only tells a trusted name from a data name once run
// data took part in spelling it.
Reach reference_reach(std::string_view reference, Spelling spelling);

// The text as a message may show it: each confidential value a resolution noted
// (InterpolationContext::hidden), as it stands or as JSON writes it in a string, and each text a
// JSON document it holds holds, replaced by the marker that read it, the longest first, in one
// pass. A value of 4 bytes or more is replaced
// wherever it stands; a shorter one only where no letter, digit or '_' adjoins it, so that it does
// not mask unrelated text.
std::string shown_text(std::string_view text, const std::vector<config::HiddenValue>& hidden);

}  // namespace corvane::templates
