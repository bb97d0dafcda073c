#include "core/fail.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "core/log_format.hpp"

namespace corvane {
namespace {
constexpr std::string_view target = "corvane_agent::arguments";
}

void fail_start(std::string_view text) {
  const std::string message = "cannot start: " + std::string(text);
  // The log cuts a long message; the reason then also goes whole in a field, which it never cuts.
  if (message.size() > log::max_message_bytes) {
    CORVANE_ERROR(target, message, {"error", text});
  } else {
    CORVANE_ERROR(target, message);
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

void fail_config_file(std::string_view text, std::string_view hint) {
  constexpr std::string_view reminder =
      "every file in --config-dir is loaded as a config; if this one is not (a variables map for "
      "CORVANE__CX_VAR_FILE, notes, a backup), move it outside the directory";
  if (hint.empty()) {
    CORVANE_ERROR(target, reminder);
  } else {
    CORVANE_ERROR(target, reminder, {"hint", hint});
  }
  fail_start(text);
}

}  // namespace corvane
