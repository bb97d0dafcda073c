#pragma once
// The end of an I/O context, for objects that can outlive it: a connection kept in a process-wide
// cache is destroyed after the runtime that made it. Such an object watches its context's
// lifetime and, when the context shuts down (its services still standing), lets go of what it
// holds there (a descriptor registered with the reactor), so that nothing touches the context
// once it is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace boost::asio {
class execution_context;
}

namespace corvane::core {

class ContextLifetime {
 public:
  using Watch = std::uint64_t;

  // The lifetime of a context, made on first use.
  static std::shared_ptr<ContextLifetime> of(boost::asio::execution_context& context);

  // Whether the context has shut down.
  bool ended() const;

  // `let_go` runs once, when the context shuts down, under the lifetime's lock. Nothing when the
  // context has already ended (the caller must not use it then).
  std::optional<Watch> watch(std::function<void()> let_go);

  // Ends a watch. `last_use` runs under the lock while the context still stands, so that it
  // cannot meet the shut-down; it does not run once the context has ended (let_go has run).
  void forget(Watch watch, const std::function<void()>& last_use = {});

  // Called by the context's shut-down.
  void end();

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  Watch next_ = 0;
  std::map<Watch, std::function<void()>> watches_;
};

}  // namespace corvane::core
