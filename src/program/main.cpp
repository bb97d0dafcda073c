#include "core/isolated_child.hpp"
#include "program/allocator_defaults.hpp"
#include "program/entry.hpp"

namespace {

// A static initialiser, so that the variable is in place before main and anything it starts.
[[maybe_unused]] const bool allocator_defaults_applied =
    (corvane::program::apply_allocator_defaults(), true);

}  // namespace

int main(int argc, char** argv) {
  // A reader of hostile documents is this executable started again: it does its work and ends.
  corvane::core::run_isolated_work_if_asked(argc, argv);
  return corvane::program::run_main(argc, argv);
}
