#pragma once
// The handle of a SQLite connection entry: a write pool of one connection, a read pool and a
// dedicated write connection behind an asynchronous lock. Copies share everything.

#include <memory>

namespace corvane::databases {

namespace detail {
struct SqliteState;
}

struct SqlitePools {
  std::shared_ptr<detail::SqliteState> state;
};

}  // namespace corvane::databases
