// The main of every test binary: the tests, then the end of every runtime they left behind (the
// binary's shared runtime among them), so that no task of theirs runs, and no frame of theirs is
// destroyed, while the binary's statics are being destroyed. Started again as an isolated reader
// (core/isolated_child.hpp), as the executable is, the binary does that work alone. A binary run
// by hand rather than by ctest finds its sources (fixtures, examples, pages) where it was
// configured from, as under ctest.

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/isolated_child.hpp"
#include "core/runtime.hpp"

int main(int argc, char** argv) {
  corvane::core::run_isolated_work_if_asked(argc, argv);
  ::setenv("CORVANE_SOURCE_DIR", CORVANE_TEST_SOURCE_DIR, /*overwrite=*/0);
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  corvane::core::end_runtimes();
  return status;
}
