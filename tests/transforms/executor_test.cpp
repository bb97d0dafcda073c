// The executor's frame beyond the case tables: the fixed order of kinds, format kinds plugged in
// through their slots (inline and on the CPU pool), and the standard-output line of a failing
// nested array element.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "transforms/executor.hpp"
#include "transforms/kind_adapters.hpp"

namespace corvane::transforms {
namespace {

// The static is initialised on the first call, so the tests of this file share one runtime with
// two workers. The lambda is there because the options have to be filled in before the runtime can
// be created.
core::Runtime& runtime() {
  static auto rt = [] {
    core::RuntimeOptions options;
    options.worker_threads = 2;
    return std::move(*core::Runtime::create(options));
  }();
  return *rt;
}

std::vector<config::Transform> blocks_from(std::string_view json_text) {
  auto value = boost::json::parse(json_text);
  std::vector<config::Transform> out;
  config::JsonValueDeserializer reader(value);
  auto st = config::read_value(reader, out);
  // A reading error is a non-fatal expectation because ASSERT_ macros need a function returning
  // void; the test then goes on with whatever was read.
  EXPECT_TRUE(st.has_value()) << st.error().message;
  return out;
}

TransformResult run(std::string_view data, const std::vector<config::Transform>& blocks,
                    std::shared_ptr<const TransformServices> services = nullptr) {
  // The test thread waits here until the coroutine ends, so the caller's blocks outlive the run
  // even if it suspends on the way.
  return core::block_on(runtime(),
                        run_transforms(boost::json::parse(data), blocks, {nullptr, services}));
}

TEST(TransformExecutor, KindsApplyInTheFixedOrder) {
  const std::vector<std::string_view> want = {
      "numerics", "bcrypt", "group_by", "add_attribute", "return_row", "extract_value",
      "extract_array", "extract_with_json_path", "extract_with_jq", "b64_decode",
      "b64_decode_as_json", "b64_encode", "s3_generate_presigned_url", "encode_uri_component",
      "encode_uri", "decode_uri_component", "decode_uri", "generate_slug", "yaml_to_json",
      "json_to_yaml", "parse_xml", "parse_csv", "to_csv", "aggregate", "extract_with_regex",
      "extract_with_css", "compress", "parse_xlsx", "parse_pdf", "totp", "decompress", "add_jwt",
      "read_jwt", "generate_bytes", "hmac", "encrypt_value", "decrypt_value", "rename_keys",
      "remove_keys", "move_attributes", "rename_attributes", "remove_attributes", "math", "filter",
      "keep_attributes", "flatten", "generate_password", "replace_values", "nested_transforms"};
  // The whole sequence is compared, so a kind that is added, dropped or moved fails here until the
  // list above follows.
  EXPECT_EQ(kind_order(), want);
}

// Takes the setting as the name of a member and turns that member's text to upper case in place.
// When the member is missing it returns before changing anything.
std::expected<void, std::string> upper_member(const config::TransformConfig& settings,
                                              boost::json::value& data) {
  // Throws if the setting holds another alternative, so blocks that use this function must give a
  // plain text.
  const auto& name = std::get<std::string>(settings);
  auto* member = data.as_object().if_contains(name);
  if (member == nullptr) return std::unexpected("no member " + name);
  std::string text(member->as_string());
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  *member = boost::json::value(text);
  return {};
}

TEST(TransformExecutor, FormatKindsRunThroughTheirSlots) {
  auto services = std::make_shared<TransformServices>();
  // Both slots hold the same function, so the two adapters differ just in where it runs, not in
  // what it does.
  services->formats.yaml_to_json = inline_kind(&upper_member);
  services->formats.parse_csv = cpu_pool_kind(&upper_member);
  auto ok = run(R"({"a":"x","b":"y"})", blocks_from(R"([{"yaml_to_json":"a","parse_csv":"b"}])"),
                services);
  ASSERT_TRUE(ok.has_value());
  // One block set both kinds, and both changes are in the one result.
  EXPECT_EQ(json::to_text(*ok), R"({"a":"X","b":"Y"})");
  // A slot's failure is reported in the kind's style; the CPU-pool path gives the data back.
  auto failed = run(R"({"a":"x"})",
                    blocks_from(R"([{"parse_csv":"zz"},{"add_attribute":{"k":1}}])"), services);
  ASSERT_FALSE(failed.has_value());
  // The error is built from the index of the failing block, the kind and the text that
  // upper_member returned.
  EXPECT_EQ(failed.error(), std::vector<std::string>{"post_transform 0: parse_csv - no member zz"});
}

TEST(TransformExecutor, FailingNestedArrayElementIsWrittenToStandardOutput) {
  // Row 0 of [7] is 7, while {"a":1} has no rows, so one element succeeds and the other fails.
  auto blocks = blocks_from(R"([{"nested_transforms":{"items":[{"return_row":0}]}}])");
  testing::internal::CaptureStdout();
  auto result = run(R"({"items":[[7],{"a":1}]})", blocks);
  // The capture is closed before the assertions, so a failing one can't leave standard output
  // redirected for later tests.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value());
  // The failing element keeps its old value and the run as a whole still succeeds.
  EXPECT_EQ(json::to_text(*result), R"({"items":[7,{"a":1}]})");
  EXPECT_EQ(out, "\n\n err [\"return_row: data type is not an array\"]\n");
}

}  // namespace
}  // namespace corvane::transforms
