#pragma once
// The handle of a SQL Server connection entry: a pool of logged-in TDS clients.

#include <memory>

namespace corvane::databases {

namespace detail {
struct MssqlPoolState;
}

struct MssqlPool {
  std::shared_ptr<detail::MssqlPoolState> state;
};

}  // namespace corvane::databases
