/*
 * Runs the two object-storage kinds along the same path: build the options, call the kind's
 * executor, let store() put the result into the attempt's record.
 */
#include "runners/storage_kinds.hpp"

#include <boost/json.hpp>

#include "object_storage/google_action.hpp"
#include "object_storage/s3_action.hpp"

namespace corvane::runners {

namespace {

// The configuration's global settings, shared with the configuration itself (read only).
std::shared_ptr<const config::GlobalConfig> global_settings(const RunContext& run) {
  if (!run.config || !run.config->global) return nullptr;
  // An aliasing pointer: it points at the settings inside the configuration but shares the
  // configuration's ownership, so nothing is copied and the settings live as long as the pointer
  // is held.
  return std::shared_ptr<const config::GlobalConfig>(run.config, &*run.config->global);
}

object_storage::StorageOptions storage_options(const Attempt& a) {
  object_storage::StorageOptions options;
  options.managed = a.managed;
  return options;
}

void store(Attempt& a, std::expected<boost::json::value, std::string> outcome) {
  if (outcome) {
    a.record.set_data(std::move(*outcome));
  } else {
    a.record.error = std::move(outcome.error());
  }
}

}  // namespace

boost::asio::awaitable<void> run_aws_kind(Attempt& a) {
  const auto options = storage_options(a);
  // Dispatch must have matched the kind: the action's block is dereferenced without a test.
  auto op = object_storage::execute_aws_action(*a.record.action->aws, global_settings(a.run),
                                               options);
  store(a, co_await std::move(op));
}

boost::asio::awaitable<void> run_google_kind(Attempt& a) {
  const auto options = storage_options(a);
  auto op = object_storage::execute_google_action(*a.record.action->google,
                                                  global_settings(a.run), options);
  store(a, co_await std::move(op));
}

}  // namespace corvane::runners
