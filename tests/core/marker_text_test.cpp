/*
 * Checks that text between "a|" and the next bar comes out in order, an empty one included.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/marker_text.hpp"

namespace corvane::text {
namespace {

TEST(ActionMarkers, FindsEveryClosedMarker) {
  using V = std::vector<std::string>;
  EXPECT_EQ(extract_action_markers("a||"), V{""});
  EXPECT_EQ(extract_action_markers("x a|open"), V{});
  EXPECT_EQ(extract_action_markers("a|one|a|two|"), (V{"one", "two"}));
  // No word boundary is needed: the last letter of "data" opens the marker.
  EXPECT_EQ(extract_action_markers("data|x|"), V{"x"});
}

}  // namespace
}  // namespace corvane::text
