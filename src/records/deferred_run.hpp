#pragma once
// The saved state of a suspended run, as the JSON `payload` of one `cx_deferred_runs` row: the run
// (`DeferredRun`) and the outcome of each of its actions (`DeferredAction`). The action runner
// writes it when it parks a run; the run store reads it back when it claims the row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::records {

// Unknown members are skipped; an array of 5 to 9 elements reads by position (`error`, `errors`,
// `http_code` absent and `attempts` 0 when the array ends before them).
#define DEFERRED_ACTION_FIELDS(F)                                                                  \
  F(config::Usize, index, .doc("Position of the action in the interface"))                         \
  F(std::string, name, .doc("Action name"))                                                        \
  F(bool, completed, .doc("The action has finished"))                                              \
  F(bool, skipped, .doc("The action was skipped"))                                                 \
  F(boost::json::value, data, .doc("The action's result so far"))                                  \
  F(std::optional<std::string>, error, .omit_when_absent().none_when_short()                       \
    .doc("The action's error message"))                                                            \
  F(std::optional<std::vector<std::string>>, errors, .omit_when_absent().none_when_short()         \
    .doc("The action's error list"))                                                               \
  F(std::optional<std::uint16_t>, http_code, .omit_when_absent().none_when_short()                 \
    .doc("HTTP status the action produced"))                                                       \
  F(std::int32_t, attempts, .default_value(0).doc("Attempts made so far"))
struct DeferredAction {
  CORVANE_RECORD_FIELDS(DEFERRED_ACTION_FIELDS)
  bool operator==(const DeferredAction&) const = default;
};

// Unknown members are skipped; the array form has 12 elements (`config_uuid` and the three
// callback members may be left off only where the array ends before a required one).
#define DEFERRED_RUN_FIELDS(F)                                                                     \
  F(std::string, run_uuid, .doc("Identifier of the suspended run"))                                \
  F(std::string, org_uuid, .doc("Organisation the run belongs to"))                                \
  F(std::string, environment, .doc("Environment of the configuration the run came from"))          \
  F(std::string, config_name, .doc("Configuration name"))                                          \
  F(std::optional<std::string>, config_uuid, .omit_when_absent().none_when_short()                 \
    .doc("Identifier of the configuration, when it has one"))                                      \
  F(std::string, interface_name, .doc("Interface name"))                                           \
  F(std::uint64_t, resume_in_secs, .doc("Whole seconds from parking to the due time"))             \
  F(std::optional<std::string>, callback_token, .omit_when_absent().none_when_short()              \
    .doc("The wait's token, as its SHA-256 digest in hexadecimal"))                                \
  F(std::optional<boost::json::value>, callback_payload, .omit_when_absent().none_when_short()     \
    .doc("Callback body carried by a resumed run"))                                                \
  F(std::optional<std::string>, callback_action, .omit_when_absent().none_when_short()             \
    .doc("Name of the action that waits for the callback"))                                        \
  F(boost::json::value, input, .doc("The run's request input, in the stored form of InputData"))    \
  F(std::vector<DeferredAction>, actions, .doc("Every action's state when the run was parked"))
struct DeferredRun {
  CORVANE_RECORD_FIELDS(DEFERRED_RUN_FIELDS)
  bool operator==(const DeferredRun&) const = default;
};

// Readers of a parsed JSON value: the record, or the reader's one-line message ("missing field
// `actions`", "invalid type: floating point `30.5`, expected u64"...).
std::expected<DeferredRun, std::string> deserialize_deferred_run_from_value(
    const boost::json::value& value);
std::expected<DeferredAction, std::string> deserialize_deferred_action_from_value(
    const boost::json::value& value);

// The stored form: members in field order, the absent optional ones left out, `attempts` always.
boost::json::value serialize_deferred_run(const DeferredRun& run);
boost::json::value serialize_deferred_action(const DeferredAction& action);

}  // namespace corvane::records
