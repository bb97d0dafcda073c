#pragma once
// One interface of a configuration: how it is reached (route and method, schedule, MQTT, WebSocket,
// MCP), the actions it runs, its parameters, tests and assertions, its response and network policy,
// and its documentation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "config/types/action.hpp"
#include "config/types/action_defaults.hpp"
#include "config/types/assert.hpp"
#include "config/types/capture.hpp"
#include "config/types/custom_log.hpp"
#include "config/types/interface_contract.hpp"
#include "config/types/interface_response.hpp"
#include "config/types/interface_words.hpp"
#include "config/types/mcp_tool.hpp"
#include "config/types/network_policy.hpp"
#include "config/types/param.hpp"
#include "config/types/schedule.hpp"
#include "config/types/stream_out.hpp"
#include "config/types/test.hpp"

namespace corvane::config {

// Whether runs of an interface need the request's raw body: decided when the interface is
// compiled, or, while not yet known, per request from the interface's JSON text.
enum class RawBodyUse : std::uint8_t { Unknown, No, Yes };

// The execution plan of an interface, built by the plan compiler.
struct CompiledInterface;

// What the choice of a run's road needs of the interface (plan/road.hpp), settled once by the plan
// compiler; an interface it never saw has its facts worked out per run.
struct InterfaceRoads {
  bool settled = false;
  // A run's answer may follow from the interface alone (no actions, or a known plan), and nothing
  // the interface declares (a response block, parameters that apply, a forwarded stream, a
  // network policy) keeps it on the runner.
  bool known = false;
  // The compiled plan's one action is a plain database query.
  bool one_query = false;

  bool operator==(const InterfaceRoads&) const = default;
};

#define INTERFACE_FIELDS(F)                                                                        \
  F(std::optional<CaptureSetting>, capture, .omit_when_absent())                                   \
  F(std::optional<ActionDefaults>, defaults, .omit_when_absent())                                  \
  F(std::optional<std::string>, summary, )                                                         \
  F(std::optional<std::string>, description, )                                                     \
  F(std::optional<CustomLog>, log, )                                                               \
  F(std::optional<std::vector<std::string>>, tags, )                                               \
  F(std::optional<TextMap>, templates, )                                                           \
  F(std::optional<std::string>, mqtt, )                                                            \
  F(std::optional<std::string>, ws, )                                                              \
  F(std::optional<Respond>, respond, )                                                             \
  F(HeapOptional<StreamOut>, stream, )                                                             \
  F(std::optional<std::string>, subscribe_authorizer, .omit_when_absent())                         \
  F(std::optional<bool>, public_, .omit_when_absent().key("public"))                               \
  F(HeapOptional<Schedule>, schedule, )                                                            \
  F(std::optional<bool>, silence, .omit_when_absent())                                             \
  F(std::optional<std::string>, method, .omit_when_absent())                                       \
  F(std::optional<std::string>, route, .omit_when_absent())                                        \
  F(std::optional<bool>, show_error_detail, .omit_when_absent())                                   \
  F(InterfaceActions, actions, .reader(read_interface_actions)                                     \
    .resolution(Resolution::Never).schema_nullable())                                              \
  F(std::optional<std::string>, url, .omit_when_absent())                                          \
  F(std::optional<std::string>, conn_string, .omit_when_absent())                                  \
  F(std::optional<std::string>, query, .omit_when_absent())                                        \
  F(std::optional<NameMap<Param>>, params, .omit_when_absent())                                    \
  F(std::optional<std::vector<Test>>, tests, .omit_when_absent())                                  \
  F(std::optional<Assert>, assert_, .omit_when_absent().key("assert"))                             \
  F(std::optional<InterfaceOutput>, output, .omit_when_absent())                                   \
  F(std::optional<InterfaceResponse>, response, .omit_when_absent())                               \
  F(std::optional<bool>, disable_fastpath, .omit_when_absent())                                    \
  F(HeapOptional<InterfaceContract>, accepts, .omit_when_absent())                                 \
  F(HeapOptional<InterfaceContract>, produces, .omit_when_absent())                                \
  F(std::optional<boost::json::value>, request_example, .omit_when_absent())                       \
  F(std::optional<boost::json::value>, response_example, .omit_when_absent())                      \
  F(std::optional<std::string>, notes, .omit_when_absent())                                        \
  F(HeapOptional<NetworkPolicy>, network, .omit_when_absent())                                     \
  F(HeapOptional<McpTool>, mcp, .omit_when_absent())
struct Interface {
  CORVANE_RECORD_FIELDS(INTERFACE_FIELDS)

  // Run-time state, filled once by the execution-plan compiler when a configuration is loaded and
  // before the interface is shared between runs; no reader fills it and no writer writes it.
  RawBodyUse uses_raw_body = RawBodyUse::Unknown;
  std::shared_ptr<const CompiledInterface> compiled;
  std::vector<std::shared_ptr<const Action>> shared_actions;
  // Why the interface does not take the fast path; none when it may.
  std::optional<std::string> fastpath_skip_reason;
  InterfaceRoads roads;

  bool operator==(const Interface&) const = default;
};

// Appends the interface to `out` as compact JSON text, the form the configuration cache keeps and
// the request handlers search for "raw_body": the keys in declaration order, ten of them (summary
// to schedule, as declared) written as null when absent and the others left out. The text reads
// back into an equal interface.
WriteStatus serialize_interface_to_json(const Interface& interface, std::string& out);

// Whether a run of the interface reads the raw request body: the flag set at load, else whether
// its written form names `raw_body` at all.
bool wants_raw_body(const Interface& interface);

}  // namespace corvane::config
