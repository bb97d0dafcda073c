#include "program/allocator_defaults.hpp"
#include "program/entry.hpp"

namespace {

// A static initialiser, so that the variable is in place before main and anything it starts.
[[maybe_unused]] const bool allocator_defaults_applied =
    (corvane::program::apply_allocator_defaults(), true);

}  // namespace

int main(int argc, char** argv) { return corvane::program::run_main(argc, argv); }
