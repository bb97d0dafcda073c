#include "program/allocator_defaults.hpp"

#include <cstdlib>

namespace corvane::program {

void apply_allocator_defaults() {
  // Only the environment is touched: mimalloc 2.0 has no arena eager-commit option to set through
  // its API, and it reads its MIMALLOC_* variables at its own start-up, before this runs. The
  // variable is there for allocator builds that know it and for child processes.
  ::setenv("MIMALLOC_ARENA_EAGER_COMMIT", "0", 0);
}

}  // namespace corvane::program
