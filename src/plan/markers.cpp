/*
 * Computes an action's two marker flags, one by walking its resolvable fields and one by searching
 * the JSON text of its post-transforms.
 */
#include "plan/markers.hpp"

#include "config/writing/serializer.hpp"
#include "config/writing/value_writers.hpp"

namespace corvane::plan {

bool action_needs_interpolation(const config::Action& action) { return contains_marker(action); }

bool post_transforms_need_interpolation(const config::Action& action) {
  if (!action.post_transforms) return false;
  config::JsonTextSerializer writer;
  // A value that cannot be written as JSON counts as holding a marker, so its resolution is not
  // skipped.
  if (!config::write_value(writer, *action.post_transforms)) return true;
  const std::string text = writer.take();
  for (std::string_view start : {"a|", "e|", "i|"}) {
    if (text.find(start) != std::string::npos) return true;
  }
  return false;
}

std::string docs_mode_name(const std::optional<config::InterfaceOutput>& output) {
  if (output == config::InterfaceOutput::Http) return "http";
  if (output == config::InterfaceOutput::Cli) return "cli";
  return "none";
}

}  // namespace corvane::plan
