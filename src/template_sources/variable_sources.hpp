#pragma once
// The sources of reference values other than the run's own data: fixed values of the process
// and of the configuration, the environment, the state store, configuration variables and
// templates, hosted variables and secrets. The template engine hands each plain reference here
// first and resolves what is left (request values and action results) itself.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/run_mode.hpp"
#include "postgres/pg_pool.hpp"
#include "state/state_dispatch.hpp"
#include "template_sources/hosted_variables.hpp"
#include "template_sources/secret_sources.hpp"
#include "templates/template_value.hpp"
#include "templates/unread_sources.hpp"

namespace corvane::config {
struct GlobalConfig;
}

namespace corvane::template_sources {

class HttpSender;

// The options of the running `server` or `cli` command that references read.
struct CommandOptions {
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::optional<std::string> api_key;
};

// What the process knows about itself, set at start-up.
struct ProcessFacts {
  RunMode run_mode = RunMode::Unset;
  std::optional<CommandOptions> command_options;  // absent before a command read them
  std::optional<std::string> organization_uuid;
  std::optional<std::string> role_uuid;
  std::string api_base_url;  // the control plane's API ("https://host"), for hosted variables
  std::optional<MasterKey> master_key;
  std::optional<postgres::PgPool> control_plane_pool;
  state::StateRouting state_routing;
};

// What one resolution reads of its configuration and run.
struct ReferenceScope {
  std::string environment;
  std::optional<std::vector<std::string>> params;
  bool has_interface = false;  // template references only resolve during interface runs
  std::string config_name;
  std::optional<std::string> cx_uuid;
  std::optional<std::string> cx_org_uuid;
  // Whether the resolution has the configuration's global settings at hand (every run and the
  // configuration-wide pass do, also when the configuration has no `global` block); variable and
  // hosted-variable references are read only then.
  bool has_global = false;
  std::shared_ptr<const config::GlobalConfig> global;  // a snapshot; no lock is held while resolving
  bool time_ordered_ids = false;  // `uuid` makes a version 7 UUID, not a version 4 one
  // Where a hosted variable that could not be read is noted for the run.
  templates::SharedUnread unread;
};

// Evaluates a template body or argument as a text against the run (without params).
using TextEvaluator = std::function<boost::asio::awaitable<std::expected<std::string, templates::Messages>>(
    std::string text)>;

class VariableSources {
 public:
  VariableSources(ProcessFacts process, std::shared_ptr<const HttpSender> sender,
                  SystemClock clock = {});

  // The text of a reference (without "a|" and "|"); an empty message list when it names nothing.
  // Nothing at all for a data reference, which the caller resolves from the run's data. A
  // reference written in an escaping form (quotes, json_esc(...) and the like) gets its value
  // escaped by that mode, whatever the source.
  boost::asio::awaitable<std::optional<std::expected<std::string, templates::Messages>>> resolve(
      std::string reference, const ReferenceScope& scope, const TextEvaluator& evaluate);


 private:
  // The value of a reference without its escaping form. A template that is to be escaped has its
  // markers resolved first, so that what is escaped is the final text.
  boost::asio::awaitable<std::optional<std::expected<std::string, templates::Messages>>>
  resolve_source(std::string n, bool escaped, const ReferenceScope& scope,
                 const TextEvaluator& evaluate);
  // A "cx_var::" reference: the local variables, then the organization's hosted one.
  boost::asio::awaitable<std::optional<std::expected<std::string, templates::Messages>>>
  hosted_variable(std::string name, const ReferenceScope& scope);

  ProcessFacts process_;
  std::shared_ptr<const HttpSender> sender_;
  SystemClock clock_;
  SecretSource secrets_;
  // The process's hosted-variable answers, which the housekeeping sweeps.
  HostedVariableCache& hosted_cache_ = process_hosted_variables();
};

}  // namespace corvane::template_sources
