// The execution-capture tenant map: which rows give tenants, how a load edits the map in place,
// and the load from `cx_organization.vl_tenant_id` on the control-plane pool.

#include <gtest/gtest.h>

#include "managed_mode/tenant_map.hpp"
#include "support.hpp"

namespace corvane::managed_mode {
namespace {

boost::json::array rows(std::string_view text) { return boost::json::parse(text).as_array(); }

TEST(TenantMap, RowsGiveTenantsByUuidAndPath) {
  CaptureTenantMap map;
  map.apply_rows(rows(R"([
    {"org_uuid":"o1","custom_path":"acme","tenant":7.9},
    {"org_uuid":"o2","custom_path":null,"tenant":"42"},
    {"org_uuid":"o3","custom_path":"","tenant":0},
    {"org_uuid":"o4","tenant":-1},
    {"org_uuid":"o5","tenant":4294967296},
    {"org_uuid":"o6","tenant":"many"},
    {"org_uuid":"o7","custom_path":"acme","tenant":9},
    {"org_uuid":"o8","custom_path":"","tenant":4294967295}])"));
  EXPECT_EQ(map.find("o1"), 7u);
  EXPECT_EQ(map.find("acme"), 7u) << "the first row's tenant stays";
  EXPECT_EQ(map.find("o2"), 42u);
  EXPECT_EQ(map.find("o7"), 9u);
  EXPECT_EQ(map.find("o8"), 4294967295u);
  for (auto skipped : {"o3", "o4", "o5", "o6", "", "ACME"}) EXPECT_FALSE(map.find(skipped)) << skipped;
  EXPECT_EQ(map.size(), 5u);

  // A tenant that changes while its key stays keeps the old number; keys not loaded go.
  map.apply_rows(rows(R"([{"org_uuid":"o1","custom_path":"acme2","tenant":8}])"));
  EXPECT_EQ(map.find("o1"), 7u);
  EXPECT_EQ(map.find("acme2"), 8u);
  EXPECT_FALSE(map.find("acme"));
  EXPECT_EQ(map.size(), 2u);
  map.apply_rows(rows("[]"));
  EXPECT_EQ(map.size(), 0u);
}

TEST(TenantMap, LoadsFromTheControlPlane) {
  REQUIRE_MANAGED_DB();
  testing::use_control_plane();
  testing::sql(
      "INSERT INTO cx_organization (uuid, custom_path, vl_tenant_id) VALUES "
      "('11111111-1111-1111-1111-111111111111', 'acme', 12), "
      "('22222222-2222-2222-2222-222222222222', NULL, NULL)");
  auto loaded = testing::run(load_capture_tenants());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(capture_tenants().find("11111111-1111-1111-1111-111111111111"), 12u);
  EXPECT_EQ(capture_tenants().find("acme"), 12u);
  EXPECT_FALSE(capture_tenants().find("22222222-2222-2222-2222-222222222222"));
}

}  // namespace
}  // namespace corvane::managed_mode
