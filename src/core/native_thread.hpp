#pragma once
// Threads with an explicit stack size: the runtime's workers and blocking threads all get 8 MiB,
// which std::thread cannot ask for.

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvane::core {

inline constexpr std::size_t kThreadStackSize = 8 * 1024 * 1024;

class NativeThread {
 public:
  // Starts `body` on a new thread whose stack is `stack_size` bytes. `body` must not throw.
  static std::expected<NativeThread, std::string> start(std::size_t stack_size,
                                                        std::move_only_function<void()> body);

  NativeThread(NativeThread&& other) noexcept;
  NativeThread& operator=(NativeThread&& other) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  ~NativeThread();  // joins a thread still joinable

  bool joinable() const { return handle_.has_value(); }
  void join();
  void detach();

 private:
  explicit NativeThread(pthread_t handle) : handle_(handle) {}
  std::optional<pthread_t> handle_;
};

}  // namespace corvane::core
