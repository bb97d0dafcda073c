/*
 * Turns the text of CX_RUN_MODE into a RunMode by comparing whole strings in turn, so an unset
 * variable, an empty one and a misspelt word such as "server" end as RunMode::Unset without an
 * error.
 */
#include "program/run_mode_select.hpp"

#include "program/environment.hpp"

namespace corvane::program {

RunMode run_mode_from_text(std::optional<std::string_view> text) {
  if (!text) return RunMode::Unset;
  if (*text == "SERVER") return RunMode::Server;
  if (*text == "CONTAINER") return RunMode::Container;
  if (*text == "CLI") return RunMode::Cli;
  if (*text == "SERVER_MANAGED_CX") return RunMode::ManagedServer;
  if (*text == "CONTAINER_MANAGED_CX") return RunMode::ManagedContainer;
  if (*text == "LAMBDA") return RunMode::Lambda;
  return RunMode::Unset;
}

RunMode run_mode_from_environment() {
  const auto value = environment_value("CX_RUN_MODE");
  return value ? run_mode_from_text(*value) : RunMode::Unset;
}

}  // namespace corvane::program
