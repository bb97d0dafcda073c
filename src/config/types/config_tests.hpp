#pragma once
// Every test a configuration holds, and the confidential values its loading put into them.

#include <vector>

#include <boost/json/fwd.hpp>

namespace corvane::config {

struct HiddenValue;
struct IntegrationConfig;
struct Test;

// The tests in an order that depends on the configuration's content alone: interfaces by name,
// each one's `tests`, `assert` block and parameters' `validate` (by name), then its actions in
// order, each one's `assert`, `run_on_assertion`, `conditional_input` entries and post-transforms'
// `filter` conditions (by name) before its nested actions; every test followed by the tests of
// its `verify_schema` structure. The mutable form writes through the configuration's interfaces,
// which only its sole owner may do (the loader, before it shares the configuration).
std::vector<Test*> every_test(IntegrationConfig& config);
std::vector<const Test*> every_test(const IntegrationConfig& config);

// The values the configuration-wide pass put in the place of markers (`substituted`, each beside
// its marker), noted on each test of `reread`, the configuration read from the substituted text,
// for the markers that its counterpart in `written` (the configuration read before the pass)
// holds in the texts its failure texts quote, after the notes the counterpart held already.
// Nothing is noted when the two do not hold the same tests.
void note_substituted_values(IntegrationConfig& reread, const IntegrationConfig& written,
                             const std::vector<HiddenValue>& substituted);

// The notes of every test (in every_test's order) for a configuration kept as its JSON form,
// which holds none: a list of lists of {"value", "marker"}; and those notes put back onto the
// configuration read from that form (nothing when the tests or the list do not match).
boost::json::value test_notes_json(const IntegrationConfig& config);
void take_test_notes(IntegrationConfig& config, const boost::json::value& notes);

}  // namespace corvane::config
