#include "program/shutdown.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "core/native_thread.hpp"
#include "program/tracing.hpp"

namespace corvane::program {

namespace {

// Written by the signal handler, read by the "ctrl-c" thread: the only async-signal-safe way
// to hand the event over without blocking the signal in every thread.
int g_wake_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};

extern "C" void wake_ctrl_c_thread(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(g_wake_pipe[1], &byte, 1);
  errno = saved;
}

std::string system_error_text(int error) { return std::strerror(error); }

// Whether the process is ending through `main`: a signal then changes nothing, since the wind-down
// steps would reach a runtime that has ended and statics being destroyed. The Ctrl-C thread holds
// the mutex while it winds the process down, so `main` waits for that instead.
struct CtrlCEnding {
  std::mutex mutex;
  bool ending = false;
};

CtrlCEnding& ctrl_c_ending() {
  // Never destroyed: the thread is never joined and may wake while statics are destroyed.
  static auto* state = new CtrlCEnding();
  return *state;
}

}  // namespace

void end_ctrl_c_handling() {
  auto& state = ctrl_c_ending();
  std::lock_guard lock(state.mutex);
  state.ending = true;
}

const char* ctrl_c_target(CtrlCVariant variant) {
  switch (variant) {
    case CtrlCVariant::Server:
      return "corvane_run_modes::server";
    case CtrlCVariant::Cli:
      return "corvane_run_modes::cli";
    case CtrlCVariant::ManagedServer:
      return "corvane_run_modes::server_managed";
  }
  return "corvane_run_modes::server";
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

namespace {
std::mutex g_wind_down_mutex;
std::vector<std::function<void()>> g_wind_down;
}  // namespace

void add_ctrl_c_wind_down(std::function<void()> step) {
  std::lock_guard lock(g_wind_down_mutex);
  g_wind_down.push_back(std::move(step));
}

void run_wind_down_steps() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(g_wind_down_mutex);
    steps = g_wind_down;
  }
  if (steps.empty()) return;
  // Side by side: the slowest step, not their sum, is what the shut-down takes.
  std::vector<std::jthread> others;
  std::vector<std::function<void()>> inline_steps{steps.front()};
  for (std::size_t i = 1; i < steps.size(); ++i) {
    try {
      others.emplace_back(steps[i]);
    } catch (const std::system_error&) {
      inline_steps.push_back(steps[i]);  // no thread to spare: after the others, then
    }
  }
  for (auto& step : inline_steps) step();
}

void on_ctrl_c(CtrlCVariant variant) {
  const char* target = ctrl_c_target(variant);
  CORVANE_DEBUG(target, "Ctrl+C receieved, ending process please be patient...");
  run_wind_down_steps();
  // The server variants flush the spans still queued, those of the requests just answered
  // among them; the result does not change the ending.
  if (variant != CtrlCVariant::Cli) shutdown_tracing();
  CORVANE_DEBUG(target, "done");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

std::expected<void, std::string> install_ctrl_c_handler(CtrlCVariant variant) {
  if (g_installed.exchange(true)) {
    return std::unexpected(std::string("Error setting Ctrl-C handler: a handler is already set"));
  }
  if (::pipe2(g_wake_pipe, O_CLOEXEC) != 0) {
    g_installed = false;
    return std::unexpected("Error setting Ctrl-C handler: " + system_error_text(errno));
  }
  struct sigaction action {};
  action.sa_handler = wake_ctrl_c_thread;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    return std::unexpected("Error setting Ctrl-C handler: " + system_error_text(errno));
  }
  auto thread = core::NativeThread::start(64 * 1024, [variant] {
    ::pthread_setname_np(::pthread_self(), "ctrl-c");
    char byte = 0;
    while (true) {
      const auto got = ::read(g_wake_pipe[0], &byte, 1);
      if (got == 1) {
        std::unique_lock lock(ctrl_c_ending().mutex);
        if (ctrl_c_ending().ending) continue;
        on_ctrl_c(variant);  // ends the process, holding the lock
      }
      if (got < 0 && errno == EINTR) continue;
      const std::string error = got == 0 ? "the wake-up pipe was closed" : system_error_text(errno);
      std::fprintf(stderr, "Critical system error while waiting for Ctrl-C: %s\n", error.c_str());
      return;
    }
  });
  if (!thread) return std::unexpected("Error setting Ctrl-C handler: " + thread.error());
  thread->detach();
  return {};
}

}  // namespace corvane::program
