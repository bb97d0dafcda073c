#pragma once
// The handle of a MongoDB connection as the registry keeps it. The document driver fills it in;
// until then an entry with driver "mongodb" is refused when it is connected.

#include <memory>

namespace corvane::databases {

namespace detail {
struct MongoClientState;
}

struct MongoClient {
  std::shared_ptr<detail::MongoClientState> state;
};

}  // namespace corvane::databases
