#pragma once
// Adapters that put plain format functions, `expected<void, string> f(const S&, value&)`, into the
// slots of FormatKinds: run inline on the calling task, or on the process CPU pool for the heavy
// kinds (the data is moved into the job and back, so the caller's task never blocks).

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/cpu_pool.hpp"
#include "transforms/executor.hpp"

namespace corvane::transforms {

template <class Settings>
using PlainFormatFn = std::expected<void, std::string> (*)(const Settings&, boost::json::value&);

namespace detail {

template <class Settings>
boost::asio::awaitable<std::expected<void, std::string>> run_plain_inline(
    PlainFormatFn<Settings> fn, const Settings& settings, boost::json::value& data) {
  co_return fn(settings, data);
}

template <class Settings>
boost::asio::awaitable<std::expected<void, std::string>> run_plain_on_cpu_pool(
    PlainFormatFn<Settings> fn, Settings settings, boost::json::value& data, Owner owner) {
  struct Done {
    boost::json::value data;
    std::optional<std::string> failure;
  };
  auto job = [fn, settings = std::move(settings),
              moved = std::move(data)]() mutable -> std::expected<Done, std::string> {
    auto outcome = fn(settings, moved);
    Done done{std::move(moved), std::nullopt};
    if (!outcome) done.failure = std::move(outcome.error());
    return done;
  };
  // A named awaitable: GCC 12 destroys lambda captures made inside a co_await expression twice.
  auto op = core::run_cpu_bound(std::move(owner), std::move(job));
  auto result = co_await std::move(op);
  // When the pool refused or lost the job, the data went with it; the kind's failure says why.
  if (!result) co_return std::unexpected(std::move(result.error()));
  data = std::move(result->data);
  if (result->failure) co_return std::unexpected(std::move(*result->failure));
  co_return std::expected<void, std::string>{};
}

}  // namespace detail

template <class Settings>
FormatKind<Settings> inline_kind(PlainFormatFn<Settings> fn) {
  return [fn](const Settings& settings, boost::json::value& data, const TransformContext&) {
    return detail::run_plain_inline(fn, settings, data);
  };
}

template <class Settings>
FormatKind<Settings> cpu_pool_kind(PlainFormatFn<Settings> fn) {
  return [fn](const Settings& settings, boost::json::value& data,
              const TransformContext& context) {
    return detail::run_plain_on_cpu_pool(fn, settings, data, context.owner);
  };
}

}  // namespace corvane::transforms
