#include "template_sources/reference_adapter.hpp"

#include "config/types/integration_config.hpp"

namespace corvane::template_sources {

SourcesResolver::SourcesResolver(std::shared_ptr<VariableSources> sources)
    : sources_(std::move(sources)) {}

ReferenceScope reference_scope(const templates::InterpolationContext& context) {
  ReferenceScope scope;
  scope.environment = context.environment;
  scope.params = context.params;
  scope.has_interface = context.interface != nullptr;
  scope.time_ordered_ids = context.time_ordered_ids;
  scope.unread = context.unread;
  if (context.config) {
    scope.config_name = context.config->name;
    scope.cx_uuid = context.config->cx_uuid;
    scope.cx_org_uuid = context.config->cx_org_uuid;
  }
  // A run or the configuration-wide pass always holds its configuration's global settings, which
  // may hold no block: a configuration without `global:` still reads its hosted variables.
  scope.has_global = context.global != nullptr || context.config != nullptr;
  if (context.global) {
    scope.global = context.global->read([](const auto& global) { return global; });
  } else if (context.config && context.config->global) {
    scope.global = std::shared_ptr<const config::GlobalConfig>(context.config,
                                                               &*context.config->global);
  }
  return scope;
}

templates::Resolution<std::string> SourcesResolver::resolve_variable(
    std::string reference, const templates::InterpolationContext& context) const {
  const ReferenceScope scope = reference_scope(context);
  // Template bodies and arguments are evaluated against the same run, without the params. Their
  // results keep the openers of request data held, so that an argument read from a request
  // cannot become a marker of the template.
  templates::InterpolationContext inner = context;
  inner.params.reset();
  const TextEvaluator evaluate = [&inner](std::string text) {
    return templates::interpolate_template(std::move(text), inner, 0);
  };
  auto op = sources_->resolve(reference, scope, evaluate);
  auto resolved = co_await std::move(op);
  if (resolved) co_return std::move(*resolved);
  co_return templates::resolve_run_reference(reference, context);
}

}  // namespace corvane::template_sources
