#pragma once
// What a run marks done before its work is done: the ids its `state seen` actions added to their
// sets. A run cut short (a detached run stopped by the node's shut-down or by its runtime cap)
// gives them back, so that the sender's retry of the same delivery runs the work instead of being
// taken for a duplicate.

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/types/state_seen.hpp"
#include "state/state_dispatch.hpp"

namespace corvane::runners {

// One id a run added, with what the state action was given, so that the same record is reached.
struct SeenMark {
  config::StateSeen seen;  // as resolved: key, id, namespace, ttl
  std::string default_namespace;
  std::string organization;
  state::StateRouting routing;
};

class RunMarks {
 public:
  void add(SeenMark mark);
  // The marks made so far, handed over once: whoever gives them back takes them.
  std::vector<SeenMark> take();

 private:
  std::mutex mutex_;
  std::vector<SeenMark> marks_;
};

// Takes the id out of its set again: the set is read, the id removed and the set written over
// the version read, once more when another writer came between. An id the set no longer holds
// (or a set gone) leaves nothing to do.
boost::asio::awaitable<std::expected<void, std::string>> release_seen(SeenMark mark);

}  // namespace corvane::runners
