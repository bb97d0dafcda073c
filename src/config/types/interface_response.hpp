#pragma once
// The HTTP response behaviour of an interface.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/types/interface_log.hpp"

namespace corvane::config {

// How the reply's status is taken from the outcomes of the actions.
enum class ErrorFallbackStrategy { LastAction, LastActionWithError, AnyAction };

template <>
inline const WordEnum word_enum<ErrorFallbackStrategy>{
    "ErrorFallbackStrategy", {"last_action", "last_action_with_error", "any_action"}};

// Nothing is filled in: the reply itself falls back to status 500 and last_action.
#define INTERFACE_RESPONSE_FIELDS(F)                                                               \
  F(std::optional<std::uint16_t>, http_code_on_error, .omit_when_absent())                         \
  F(std::optional<std::vector<std::string>>, http_code_inherit_error, .omit_when_absent())         \
  F(std::optional<NameMap<boost::json::value>>, headers, .omit_when_absent())                      \
  F(std::optional<std::string>, custom_body, .omit_when_absent())                                  \
  F(std::optional<std::uint16_t>, http_code_fallback, .omit_when_absent())                         \
  F(std::optional<ErrorFallbackStrategy>, http_code_fallback_strategy, .omit_when_absent())        \
  F(std::optional<std::vector<InterfaceLog>>, logs, .omit_when_absent())
struct InterfaceResponse {
  CORVANE_RECORD_FIELDS(INTERFACE_RESPONSE_FIELDS)
  bool operator==(const InterfaceResponse&) const = default;
};

// Writes a response block (YAML text, through `yaml`): null when there is none, otherwise a
// mapping of the fields that are set, in declaration order. The text reads back into the same
// block, so texts that would read as another kind are quoted by the writer.
WriteStatus write_interface_response(Serializer& yaml,
                                     const std::optional<InterfaceResponse>& response);

// Writes the key `logs` and the run-log entries: one mapping per entry, `on` then `database` (null
// when it names none); null when there is no list.
WriteStatus serialize_interface_logs_to_yaml(Serializer& yaml,
                                             const std::optional<std::vector<InterfaceLog>>& logs);

}  // namespace corvane::config
