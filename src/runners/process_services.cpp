/*
 * Builds the one set of variable sources that the process shares and hands the loader and the
 * configuration library their callbacks. Installation parks the process facts under a mutex; the
 * first request for the sources moves them out and builds the object, and later requests return
 * the same one. Facts installed after that first request therefore change nothing.
 * Configuration-wide expansion resolves its markers through those same sources, so the loader's
 * callback also counts as a first use.
 */
#include "runners/process_services.hpp"

#include <mutex>
#include <optional>

#include "assertions/pattern_compiler.hpp"
#include "config/types/integration_config.hpp"
#include "loading/load_config.hpp"
#include "plan/exec_plan.hpp"
#include "template_sources/config_markers.hpp"
#include "template_sources/function_filters.hpp"
#include "template_sources/http_sender.hpp"
#include "template_sources/reference_adapter.hpp"
#include "template_sources/variable_file.hpp"
#include "template_sources/variable_sources.hpp"

namespace corvane::runners {

namespace {

// The least a process can know of itself. The state routing holds its own copy of the run mode, so
// both must be set together.
template_sources::ProcessFacts facts_of(RunMode run_mode) {
  template_sources::ProcessFacts facts;
  facts.run_mode = run_mode;
  facts.state_routing.run_mode = run_mode;
  return facts;
}

// Guards the hand-over of installed_facts from installation to first use.
std::mutex facts_mutex;
std::optional<template_sources::ProcessFacts> installed_facts;

}  // namespace

// Only the first call's run mode can matter, and only when no facts were installed; a later call
// with another mode still gets the existing object.
std::shared_ptr<template_sources::VariableSources> process_variable_sources(RunMode run_mode) {
  static std::once_flag once;
  static std::shared_ptr<template_sources::VariableSources> sources;
  // Concurrent first callers wait here until the sources exist, so none of them returns a null
  // pointer.
  std::call_once(once, [run_mode] {
    std::optional<template_sources::ProcessFacts> facts;
    {
      std::lock_guard lock(facts_mutex);
      facts = std::move(installed_facts);
    }
    sources = std::make_shared<template_sources::VariableSources>(
        facts ? std::move(*facts) : facts_of(run_mode), template_sources::make_curl_sender());
  });
  return sources;
}

namespace {

// The configuration-wide markers resolve against the configuration as first read.
loading::GlobalsExpander globals_expander(RunMode run_mode) {
  // The loader's callback names no environment and passes no `unread`, unlike a direct call of
  // expand_config_globals.
  return [run_mode](std::string text, std::shared_ptr<const config::IntegrationConfig> config)
             -> boost::asio::awaitable<std::expected<loading::ExpandedText, std::string>> {
    auto op = expand_config_globals(run_mode, std::move(text), std::move(config), {});
    co_return co_await std::move(op);
  };
}

}  // namespace

boost::asio::awaitable<std::expected<loading::ExpandedText, std::string>> expand_config_globals(
    RunMode run_mode, std::string text, std::shared_ptr<const config::IntegrationConfig> config,
    std::string environment, templates::SharedUnread unread) {
  auto sources = process_variable_sources(run_mode);
  templates::InterpolationContext context;
  context.config = config;
  context.environment = std::move(environment);
  context.unread = std::move(unread);
  // The callbacks below capture this scope and other locals by reference. They stay valid only
  // while this coroutine frame lives, so the expansion has to be awaited here.
  const auto scope = template_sources::reference_scope(context);
  template_sources::MarkerResolver resolve =
      [sources, &scope](std::string reference)
      -> boost::asio::awaitable<std::expected<std::string, templates::Messages>> {
    // Nothing of a run exists yet: templates and data references name nothing here.
    const template_sources::TextEvaluator no_templates = [](std::string)
        -> boost::asio::awaitable<std::expected<std::string, templates::Messages>> {
      co_return std::unexpected(templates::Messages{});
    };
    auto op = sources->resolve(std::move(reference), scope, no_templates);
    auto resolved = co_await std::move(op);
    // The messages of the source are dropped; an empty error is enough to say that the marker has
    // no value here.
    if (!resolved) co_return std::unexpected(templates::Messages{});
    co_return std::move(*resolved);
  };
  // A database entry's marker with steps, evaluated as a run evaluates one: against the
  // configuration's sources, with no run data, and refused when it gives no value.
  const template_sources::SourcesResolver resolver(sources);
  const template_sources::FunctionFilters filters;
  template_sources::SettingEvaluator evaluate =
      [&](std::string marker, std::string_view setting)
      -> boost::asio::awaitable<std::expected<std::string, templates::Messages>> {
    // Each marker gets its own copy of the context, so the required setting of one entry does not
    // carry over to the next.
    templates::InterpolationContext entry = context;
    entry.sources = &resolver;
    entry.filters = &filters;
    entry.required = {setting, config::RequiredKind::Address};
    auto op = templates::evaluate_template(std::move(marker), entry);
    co_return co_await std::move(op);
  };
  // The substituted values are written through the pointer during the await, the text only after
  // success; on an error both are discarded.
  loading::ExpandedText out;
  auto op = template_sources::interpolate_config_globals(std::move(text), run_mode, resolve,
                                                         evaluate, &out.substituted);
  auto expanded = co_await std::move(op);
  if (!expanded) co_return std::unexpected(std::move(expanded.error()));
  out.text = std::move(*expanded);
  co_return out;
}

void install_process_services(RunMode run_mode) { install_process_services(facts_of(run_mode)); }

void install_process_services(template_sources::ProcessFacts facts) {
  // Read before `facts` is moved from, because the globals expander below still needs it.
  const RunMode run_mode = facts.run_mode;
  {
    std::lock_guard lock(facts_mutex);
    installed_facts = std::move(facts);
  }
  config::set_pattern_compiler(&assertions::compile_check_pattern);
  loading::install_plan_compiler(
      [](config::InterfaceMap& interfaces) { plan::compile_exec_plan(interfaces); });
  loading::install_globals_expander(globals_expander(run_mode));
  // "cx_var::" references read CORVANE__CX_VAR_FILE after the CORVANE__CX_VAR__ variables.
  template_sources::install_variable_file_lookup();
}

}  // namespace corvane::runners
