/*
 * Ties a shared lifetime object to an execution context through an Asio service, which is created
 * on first use and ends the lifetime when the context shuts down. Code holding things that depend
 * on the context registers a callback and withdraws it when done. One mutex orders these steps.
 */
#include "core/context_lifetime.hpp"

#include <boost/asio/execution_context.hpp>

namespace corvane::core {

namespace {

class LifetimeService : public boost::asio::execution_context::service {
 public:
  using key_type = LifetimeService;
  static inline boost::asio::execution_context::id id;

  explicit LifetimeService(boost::asio::execution_context& context)
      : service(context), lifetime(std::make_shared<ContextLifetime>()) {}

  // Shared, so a holder can still ask whether the context has ended after the service is
  // destroyed.
  std::shared_ptr<ContextLifetime> lifetime;

 private:
  void shutdown() override { lifetime->end(); }
};

}  // namespace

std::shared_ptr<ContextLifetime> ContextLifetime::of(boost::asio::execution_context& context) {
  return boost::asio::use_service<LifetimeService>(context).lifetime;
}

bool ContextLifetime::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::optional<ContextLifetime::Watch> ContextLifetime::watch(std::function<void()> let_go) {
  std::lock_guard lock(mutex_);
  // No callback is kept once the lifetime has ended; the empty result tells the caller that its
  // `let_go` will not run.
  if (ended_) return std::nullopt;
  const Watch id = next_++;
  watches_.emplace(id, std::move(let_go));
  return id;
}

void ContextLifetime::forget(Watch watch, const std::function<void()>& last_use) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  watches_.erase(watch);
  // Runs under the lock, so the context cannot pass through end() meanwhile; after the end it is
  // skipped.
  if (last_use) last_use();
}

void ContextLifetime::end() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  // Set before the callbacks, and a repeated call returns early, so each runs at most once.
  ended_ = true;
  for (auto& [id, let_go] : watches_) let_go();
  watches_.clear();
}

}  // namespace corvane::core
