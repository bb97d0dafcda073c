/*
 * Checks how the resource is put together from a given service name, an attribute list and the
 * engine's own values. Whole lists are compared, so the order of the attributes is pinned as well
 * as their content.
 */
#include <gtest/gtest.h>

#include "telemetry/resource.hpp"

namespace {

using namespace corvane::telemetry;

// std::get throws if a value is not a string, so a wrongly typed attribute fails the test.
std::vector<std::pair<std::string, std::string>> texts(const Resource& resource) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& attribute : resource) {
    out.emplace_back(attribute.key, std::get<std::string>(attribute.value));
  }
  return out;
}

TEST(Resource, EngineNameAndVersionWinOverDetectedAttributes) {
  using Texts = std::vector<std::pair<std::string, std::string>>;
  const Texts sdk{{"telemetry.sdk.name", "corvane"},
                  {"telemetry.sdk.language", "cpp"},
                  {"telemetry.sdk.version", "3.11.0"}};
  // Extra attributes belong between the SDK entries and the version, which comes last.
  const auto with = [&](Texts extra) {
    Texts out{{"service.name", "corvane-api"}};
    out.insert(out.end(), sdk.begin(), sdk.end());
    out.insert(out.end(), extra.begin(), extra.end());
    out.emplace_back("service.version", "3.11.0");
    return out;
  };
  EXPECT_EQ(texts(build_resource(std::nullopt, std::nullopt)), with({}));
  EXPECT_EQ(texts(build_resource("other", "service.name=x,service.version=9")), with({}));
  // Spaces around keys and values go, %20 is decoded and the empty entry after the last comma is
  // tolerated.
  EXPECT_EQ(texts(build_resource(std::nullopt, " team = a%20b ,zone=eu,")),
            with({{"team", "a b"}, {"zone", "eu"}}));
  // A malformed list is ignored whole.
  EXPECT_EQ(texts(build_resource(std::nullopt, "team=a,broken")), with({}));
  EXPECT_EQ(texts(build_resource(std::nullopt, "team=%zz")), with({}));
}

}  // namespace
