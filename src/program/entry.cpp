#include "program/entry.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "program/main_task.hpp"
#include "program/shutdown.hpp"
#include "validation/routes.hpp"

namespace corvane::program {

namespace {

constexpr int kFatalStatus = 101;

}  // namespace

int report_outcome(const CommandResult& result, std::FILE* err) {
  if (result) return *result;
  std::fprintf(err, "Error: %s\n", result.error().c_str());
  return 1;
}

namespace {

// Settles the process on its one thread, then builds the runtime (from the environment the
// process was started with, as when it was built first) and runs the main task on it.
int settle_and_run(std::vector<std::string> args,
                   std::unique_ptr<core::Runtime>& runtime) {
  const core::RuntimeOptions options = core::runtime_options_from_environment();
  SettledCommand settled = settle_process(std::move(args));
  if (settled.ended) return report_outcome(*settled.ended, stderr);
  auto created = core::Runtime::create(options);
  if (!created) return report_outcome(std::unexpected(created.error()), stderr);
  runtime = std::move(*created);
  return report_outcome(core::block_on(*runtime, main_task(std::move(settled))), stderr);
}

}  // namespace

int run_main(int argc, char** argv) {
  ignore_broken_pipes();
  // The managed API's console routes of validation, test runs and trace windows.
  validation::install_validation_routes();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::unique_ptr<core::Runtime> runtime;
  int status = 0;
  try {
    status = settle_and_run(std::move(args), runtime);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal error: %s\n", e.what());
    status = kFatalStatus;
  } catch (...) {
    std::fprintf(stderr, "fatal error\n");
    status = kFatalStatus;
  }
  // Jobs still waiting for CPU permits give up; the runtime then drops its pending tasks, before
  // any static is destroyed.
  end_ctrl_c_handling();
  core::end_runtimes();
  runtime.reset();
  return status;
}

}  // namespace corvane::program
