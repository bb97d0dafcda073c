/*
 * Turns a parsed command line into the argument record and keeps the process-wide run mode and
 * arguments. Each of the two lives in a set-once cell behind a function-local static, so it is
 * built at first use, whatever the order of static initialisation. The stored arguments are read
 * back without a lock.
 */
#include "program/arguments.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "program/command_line.hpp"

namespace corvane::program {

namespace {

// Written once under the flag; readers see the value through the release/acquire pair.
template <typename T>
class SetOnce {
 public:
  // The exchange lets one caller through even when two threads race, and the loser aborts before
  // touching value_. ready_ is set last, so a reader that sees it true also sees the finished
  // value; until then get() gives nullptr.
  void store(T value, const char* what) {
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true)) {
      std::fprintf(stderr, "%s was already set\n", what);
      std::abort();
    }
    value_ = std::make_unique<T>(std::move(value));
    ready_.store(true, std::memory_order_release);
  }
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? value_.get() : nullptr;
  }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
  std::unique_ptr<T> value_;
};

SetOnce<RunMode>& run_mode_cell() {
  static SetOnce<RunMode> cell;
  return cell;
}

SetOnce<Arguments>& arguments_cell() {
  static SetOnce<Arguments> cell;
  return cell;
}

}  // namespace

Arguments arguments_from(RunMode run_mode, RunMode effective, const ParsedCommandLine& parsed) {
  Arguments arguments;
  arguments.run_mode = run_mode;
  arguments.config = parsed.path_value("config");
  arguments.config_dir = parsed.path_value("config-dir");
  arguments.staging = parsed.boolean("staging");
  arguments.udp_port = parsed.int32("udp-port");
  // The branch follows the effective mode, while the record keeps run_mode as passed. Options of
  // the other subcommand stay nullopt: a cli run has no port.
  if (effective == RunMode::Cli) {
    arguments.interface = parsed.text("interface");
    arguments.run_tests = parsed.boolean("run-tests");
  } else {
    arguments.address = parsed.text("address");
    arguments.port = parsed.int32("port");
    arguments.docs_title = parsed.text("docs-title");
    arguments.docs_description = parsed.text("docs-description");
    arguments.metrics_address = parsed.text("metrics-address");
  }
  return arguments;
}

void store_run_mode(RunMode mode) { run_mode_cell().store(mode, "RUN_MODE"); }

void store_arguments(Arguments arguments) {
  arguments_cell().store(std::move(arguments), "ARGUMENTS");
}

const Arguments* stored_arguments() { return arguments_cell().get(); }

}  // namespace corvane::program
