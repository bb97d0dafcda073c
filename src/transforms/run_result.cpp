/*
 * Stateless helpers around a run, except for the one that allocates its context. The tests on
 * names and text work on views and keep nothing after returning.
 */
#include "transforms/run_result.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "core/unicode_text.hpp"
#include "templates/case_mapping.hpp"

namespace corvane::transforms {

// The plan and names are shared by pointer, while the results object is new for each run. Counters
// and the 200 status keep their member defaults.
std::shared_ptr<RunContext> new_run_context(std::shared_ptr<const void> plan,
                                            std::uint64_t run_value,
                                            std::shared_ptr<const std::string> config_name,
                                            std::shared_ptr<const std::string> interface_name) {
  auto context = std::make_shared<RunContext>();
  context->plan = std::move(plan);
  context->run_value = run_value;
  context->config_name = std::move(config_name);
  context->interface_name = std::move(interface_name);
  context->results = std::make_shared<templates::ActionResults>();
  return context;
}

bool exit_expectation_matches(const std::optional<config::ExitExpectation>& expectation,
                              std::int64_t exit_code) {
  if (!expectation) return exit_code == 0;
  if (const auto* code = std::get_if<std::int64_t>(&*expectation)) return *code == exit_code;
  // An empty list accepts no code, not even 0.
  if (const auto* codes = std::get_if<std::vector<std::int64_t>>(&*expectation)) {
    for (auto c : *codes)
      if (c == exit_code) return true;
    return false;
  }
  std::string_view text = text::trim_unicode_whitespace(std::get<std::string>(*expectation));
  return text::equals_ascii_nocase(text, "any");
}

config::DataType classify_data_type(std::string_view name) {
  // A name of ASCII alone (every media type in practice) is lowered here, without the Unicode
  // case mapping, which gives the same letters for it.
  char ascii[128];
  std::string mapped;
  std::string_view lower;
  // Both conditions matter: the name must fit the stack buffer, and ASCII lowering suffices only
  // without bytes above 0x7F.
  const bool plain = name.size() <= sizeof ascii &&
                     std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      ascii[i] = text::ascii_lower_char(name[i]);
    }
    lower = std::string_view(ascii, name.size());
  } else {
    mapped = templates::unicode_lower(name);
    lower = mapped;
  }
  // Captures a view into ascii or mapped, so both are declared at function scope to outlive it.
  auto has = [lower](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  // Must precede the plain json test, since "application/x-ndjson" also contains "json".
  if (has("ndjson") || has("stream+json") || has("jsonlines") || has("json-lines") || has("jsonl"))
    return config::DataType::Ndjson;
  if (has("json")) return config::DataType::Json;
  if (has("xml")) return config::DataType::Xml;
  if (has("csv")) return config::DataType::Csv;
  return config::DataType::Text;
}

bool has_interpolation_marker(std::string_view text) {
  if (text.size() < 2) return false;
  // Starts at 1 because a marker needs a letter before the bar. Ordinary text can match too:
  // "true|false" returns true, as "e" precedes the bar.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '|') continue;
    char p = text[i - 1];
    if (p == 'a' || p == 'e' || p == 'i') return true;
  }
  return false;
}

}  // namespace corvane::transforms
