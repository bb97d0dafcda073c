#pragma once
// A trusted value a run needed and could not read because its store gave no answer (a hosted
// variable while the control plane is down, its value unopenable): the resolution fails, never
// standing as null, and the first such failure of a run is kept here for the run to answer as a
// whole, as every other road answers the store's outage.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::templates {

struct UnreadSource {
  // Unavailable: the store could not be reached or could not take the work (try again later);
  // Failed: it refused otherwise, or what it gave could not be opened (the node's fault).
  enum class Kind { Unavailable, Failed };
  Kind kind = Kind::Unavailable;
  // Why, for the operator's log only: it may name the store's host, port and role.
  std::string cause;
};

// Shared by the resolutions of one run (and of the configuration pass that prepares a stored
// configuration); safe for concurrent use.
class UnreadSources {
 public:
  // Keeps the first failure noted.
  void note(UnreadSource source) {
    std::lock_guard guard(lock_);
    if (!first_) first_ = std::move(source);
  }
  std::optional<UnreadSource> first() const {
    std::lock_guard guard(lock_);
    return first_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<UnreadSource> first_;
};

using SharedUnread = std::shared_ptr<UnreadSources>;

}  // namespace corvane::templates
