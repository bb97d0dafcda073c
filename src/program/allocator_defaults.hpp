#pragma once

namespace corvane::program {

// Sets MIMALLOC_ARENA_EAGER_COMMIT to "0" unless the environment has it already (any value stays).
// Meant to run as a static initialiser, before main.
void apply_allocator_defaults();

}  // namespace corvane::program
