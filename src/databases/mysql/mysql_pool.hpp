#pragma once
// The handle of a MySQL connection entry: the connection pool and the limit on each checkout.

#include <chrono>
#include <memory>
#include <optional>

namespace corvane::databases {

namespace detail {
struct MysqlPoolState;
}

struct MysqlPool {
  std::shared_ptr<detail::MysqlPoolState> state;
  // Each checkout waits at most this long; none: without limit.
  std::optional<std::chrono::nanoseconds> checkout_timeout;
};

}  // namespace corvane::databases
