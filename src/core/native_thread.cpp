#include "core/native_thread.hpp"

#include <memory>
#include <system_error>
#include <utility>

namespace corvane::core {

namespace {

using Body = std::move_only_function<void()>;

extern "C" void* native_thread_entry(void* arg) {
  std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::expected<NativeThread, std::string> NativeThread::start(std::size_t stack_size, Body body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(std::generic_category().message(rc));
  }
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t handle{};
  auto owned = std::make_unique<Body>(std::move(body));
  if (rc == 0) rc = pthread_create(&handle, &attr, native_thread_entry, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::generic_category().message(rc));
  owned.release();  // the new thread owns it now
  return NativeThread(handle);
}

NativeThread::NativeThread(NativeThread&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

NativeThread::~NativeThread() {
  if (joinable()) join();
}

void NativeThread::join() {
  if (!handle_) return;
  pthread_join(*handle_, nullptr);
  handle_.reset();
}

void NativeThread::detach() {
  if (!handle_) return;
  pthread_detach(*handle_);
  handle_.reset();
}

}  // namespace corvane::core
