#pragma once
// The reply of an interface run built from its action records: an action's own response, or the
// envelope (one member per action with its errors, timings, data and message), with the headers,
// the status and the interface's custom body.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/types/interface_response.hpp"
#include "runners/action_run.hpp"

namespace corvane::runners {

struct InterfaceReply {
  boost::json::value envelope;  // null when an action's own response answers
  std::optional<boost::json::object> headers;
  std::optional<std::uint16_t> status;
  std::optional<std::string> body;
};

// The status of a failed run, or nothing for a run that did not fail.
std::optional<std::uint16_t> error_status_code(
    const RecordList& results, const std::optional<config::InterfaceResponse>& response);

// The actions whose own responses may answer the run, from the completed records in run order:
// the first that failed and has `response_on_error`, the first that ran, succeeded and has
// `response_on_success`. Each is left as it is once set.
void find_responders(const RecordList& records, std::optional<ActionRun>& error_responder,
                     std::optional<ActionRun>& success_responder);

InterfaceReply build_response_envelope(RecordList results,
                                       const std::optional<config::InterfaceResponse>& response,
                                       std::optional<ActionRun> error_responder,
                                       std::optional<ActionRun> success_responder);

}  // namespace corvane::runners
