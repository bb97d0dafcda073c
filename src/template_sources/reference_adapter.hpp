#pragma once
// The template engine's reference resolver over the variable sources: each reference goes to the
// sources first; what they leave (request values and action results) is read from the run's data.

#include <memory>
#include <string>

#include "template_sources/variable_sources.hpp"
#include "templates/engine.hpp"

namespace corvane::template_sources {

class SourcesResolver final : public templates::ReferenceSources {
 public:
  explicit SourcesResolver(std::shared_ptr<VariableSources> sources);

  templates::Resolution<std::string> resolve_variable(
      std::string reference, const templates::InterpolationContext& context) const override;

 private:
  // Shared by every run of the process: its caches (secrets, hosted variables) are process-wide.
  std::shared_ptr<VariableSources> sources_;
};

// What a resolution reads of its configuration and run, taken from the engine's context; the
// global settings are copied out under their lock.
ReferenceScope reference_scope(const templates::InterpolationContext& context);

}  // namespace corvane::template_sources
