#include "program/start_configs.hpp"

#include "core/fail.hpp"
#include "program/arguments.hpp"

namespace corvane::program {

std::size_t load_start_configurations(const Arguments& arguments) {
  // The configuration loader is not part of the engine yet: naming a source must not start a run
  // that silently has no configurations.
  if (arguments.config || arguments.config_dir) {
    fail_start("loading configurations is not available yet");
  }
  return 0;
}

}  // namespace corvane::program
