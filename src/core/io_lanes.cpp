/*
 * Ties io_contexts together by attaching to each a service that points to one shared LaneSet.
 * Lookups start from a context and reach the set through its service, or use the context itself
 * when it has none. A context can join only one set, since make_service throws if the service is
 * already there.
 */
#include "core/io_lanes.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>

namespace corvane::core {

namespace {

struct LaneSet {
  // Not owned: the contexts must outlive their use through the set.
  std::vector<boost::asio::io_context*> lanes;
  boost::asio::io_context* background = nullptr;
  std::atomic<std::size_t> next{0};
};

class LaneService : public boost::asio::execution_context::service {
 public:
  using key_type = LaneService;
  static inline boost::asio::execution_context::id id;

  explicit LaneService(boost::asio::execution_context& context,
                       std::shared_ptr<LaneSet> set = nullptr)
      : service(context), set(std::move(set)) {}

  const std::shared_ptr<LaneSet> set;

 private:
  void shutdown() override {}
};

}  // namespace

void install_lanes(const std::vector<boost::asio::io_context*>& lanes,
                   boost::asio::io_context* background) {
  auto set = std::make_shared<LaneSet>();
  set->lanes = lanes;
  set->background = background;
  for (auto* lane : lanes) boost::asio::make_service<LaneService>(*lane, set);
  // The background context sees the set without being one of its lanes, so next_lane called from
  // it picks a lane.
  if (background) boost::asio::make_service<LaneService>(*background, set);
}

boost::asio::io_context& background_context(boost::asio::execution_context& context) {
  if (boost::asio::has_service<LaneService>(context)) {
    if (auto* background = boost::asio::use_service<LaneService>(context).set->background) {
      return *background;
    }
  }
  return static_cast<boost::asio::io_context&>(context);
}

boost::asio::io_context& next_lane(boost::asio::execution_context& context) {
  if (!boost::asio::has_service<LaneService>(context)) {
    return static_cast<boost::asio::io_context&>(context);
  }
  auto& set = *boost::asio::use_service<LaneService>(context).set;
  // Relaxed order is enough, as the counter guards no other data. With three lanes, successive
  // calls pick 0, 1, 2, 0.
  const std::size_t i = set.next.fetch_add(1, std::memory_order_relaxed);
  return *set.lanes[i % set.lanes.size()];
}

std::size_t threads_running(boost::asio::execution_context& context) {
  return boost::asio::has_service<LaneService>(context) ? 1 : 0;
}

}  // namespace corvane::core
