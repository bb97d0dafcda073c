#include "runners/run_marks.hpp"

#include <chrono>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "config/types/action.hpp"
#include "core/timeout.hpp"

namespace corvane::runners {

namespace {

namespace bj = boost::json;

// A release competes only with the `seen` writers of the same key; a few rounds settle it.
constexpr int kReleaseAttempts = 8;
constexpr auto kConflictPause = std::chrono::milliseconds(20);

bool is_conflict(const std::string& error) { return error.starts_with("state cas conflict"); }

// The set without `id`; none when it does not hold it.
std::optional<bj::array> without(const bj::value& stored, const std::string& id) {
  const auto* set = stored.if_array();
  if (!set) return std::nullopt;
  const bj::value wanted(id);
  bj::array kept;
  bool removed = false;
  for (const auto& element : *set) {
    if (element == wanted) {
      removed = true;
    } else {
      kept.push_back(element);
    }
  }
  if (!removed) return std::nullopt;
  return kept;
}

}  // namespace

void RunMarks::add(SeenMark mark) {
  std::lock_guard lock(mutex_);
  marks_.push_back(std::move(mark));
}

std::vector<SeenMark> RunMarks::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(marks_, {});
}

boost::asio::awaitable<std::expected<void, std::string>> release_seen(SeenMark mark) {
  config::StateGet get;
  get.key = mark.seen.key;
  get.namespace_ = mark.seen.namespace_;
  const config::StateAction read(std::in_place_index<0>, get);
  for (int attempt = 0; attempt < kReleaseAttempts; ++attempt) {
    if (attempt > 0) co_await core::sleep_for(kConflictPause * attempt);
    auto reading = state::execute_state_action(read, mark.default_namespace, mark.organization,
                                               mark.routing);
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(std::move(got.error()));
    const auto* found = got->if_contains("found");
    const auto* value = got->if_contains("value");
    const auto* version = got->if_contains("version");
    if (!found || !found->is_bool() || !found->get_bool() || !value || !version ||
        !version->is_int64()) {
      co_return std::expected<void, std::string>{};
    }
    auto kept = without(*value, mark.seen.id);
    if (!kept) co_return std::expected<void, std::string>{};
    // The set is written as `seen` writes it: with its TTL counted from now.
    config::StateSet set;
    set.key = mark.seen.key;
    set.namespace_ = mark.seen.namespace_;
    set.value = std::move(*kept);
    set.ttl = mark.seen.ttl;
    set.expected_version = version->get_int64();
    const config::StateAction write(std::in_place_index<1>, std::move(set));
    auto writing = state::execute_state_action(write, mark.default_namespace, mark.organization,
                                               mark.routing);
    auto written = co_await std::move(writing);
    if (written) co_return std::expected<void, std::string>{};
    if (!is_conflict(written.error())) co_return std::unexpected(std::move(written.error()));
  }
  co_return std::unexpected("the set kept changing under other writers (" +
                            std::to_string(kReleaseAttempts) + " attempts)");
}

}  // namespace corvane::runners
