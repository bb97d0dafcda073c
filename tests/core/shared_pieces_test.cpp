#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/error_text.hpp"
#include "core/json_write.hpp"
#include "core/mcp_reply.hpp"
#include "core/policy_level.hpp"
#include "core/shared_value.hpp"

namespace {

namespace json = boost::json;

TEST(PolicyLevel, TextIsTheValueName) {
  EXPECT_EQ(corvane::policy_level_text(corvane::PolicyLevel::Config), "Config");
  EXPECT_EQ(corvane::policy_level_text(corvane::PolicyLevel::Interface), "Interface");
  EXPECT_EQ(static_cast<int>(corvane::PolicyLevel::Config), 0);
  EXPECT_EQ(static_cast<int>(corvane::PolicyLevel::Interface), 1);
}

TEST(McpToolCallResult, ReplyShapeAndOrder) {
  const auto reply = corvane::mcp_tool_call_result(json::value(7), "x");
  EXPECT_EQ(corvane::json::to_text(reply),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"x"}],)"
            R"("isError":true}})");
  EXPECT_FALSE(reply.contains("error"));

  // The id is copied as it came, whatever its JSON type.
  const auto by_text = corvane::mcp_tool_call_result(json::value("req-1"), "no MCP tool 'a' found");
  EXPECT_EQ(by_text.at("id"), json::value("req-1"));
  EXPECT_EQ(by_text.at("result").at("content").at(0).at("text"),
            json::value("no MCP tool 'a' found"));
  EXPECT_TRUE(corvane::mcp_tool_call_result(json::value(nullptr), "").at("id").is_null());
}

TEST(EncodeBytes, NamesAndForms) {
  struct Case { std::string bytes; std::optional<std::string_view> name; std::string text; };
  const Case cases[] = {
      {"abc", std::nullopt, "616263"},
      {"abc", " Base64 ", "YWJj"},
      {"abc", "BASE64URL", "YWJj"},
      {"\xFB\xFF", "base64", "+/8="},
      {"\xFB\xFF", "base64url", "-_8"},
      {"\xFB\xFF", "hex", "fbff"},
      {"\xFB\xFF", "\tHEX\n", "fbff"},
      {std::string("\x00\x01\x7F\x80", 4), "hex", "00017f80"},
      {"a", "base64", "YQ=="},
      {"a", "base64url", "YQ"},
      {"", std::nullopt, ""},
      {"", "base64", ""},
      {"", "base64url", ""},
  };
  for (const auto& c : cases) {
    const auto got = corvane::encode_bytes(c.bytes, c.name);
    ASSERT_TRUE(got.has_value()) << c.name.value_or("<none>");
    EXPECT_EQ(*got, c.text) << c.name.value_or("<none>");
  }
}

TEST(EncodeBytes, UnknownNameQuotesTheCleanedName) {
  EXPECT_EQ(corvane::encode_bytes("abc", "utf8").error(),
            "unsupported encoding 'utf8' \xE2\x80\x94 use hex, base64 or base64url");
  EXPECT_EQ(corvane::encode_bytes("abc", " Base32 ").error(),
            "unsupported encoding 'base32' \xE2\x80\x94 use hex, base64 or base64url");
  EXPECT_EQ(corvane::encode_bytes("", "").error(),
            "unsupported encoding '' \xE2\x80\x94 use hex, base64 or base64url");
}

TEST(ErrorTexts, CollationOutcome) {
  const std::expected<int, std::string> ok = 3;
  EXPECT_EQ(corvane::collation_error_text(ok).value(), 3);
  const std::expected<int, std::string> bad = std::unexpected("unknown field `x`");
  EXPECT_EQ(corvane::collation_error_text(bad).error(),
            "Failed to parse collation: unknown field `x`");
  const std::expected<json::value, std::runtime_error> thrown =
      std::unexpected(std::runtime_error("bad strength"));
  EXPECT_EQ(corvane::collation_error_text(thrown).error(),
            "Failed to parse collation: bad strength");
}

TEST(ErrorTexts, SqliteSettings) {
  using corvane::SqliteSetting;
  EXPECT_EQ(corvane::sqlite_setting_error_text(SqliteSetting::JournalMode,
                                               std::optional<std::string>()),
            std::nullopt);
  struct Case { SqliteSetting setting; const char* text; };
  const Case cases[] = {
      {SqliteSetting::JournalMode, "sqlite sync journal_mode: database is locked"},
      {SqliteSetting::Synchronous, "sqlite sync synchronous: database is locked"},
      {SqliteSetting::BusyTimeout, "sqlite sync busy_timeout: database is locked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::sqlite_setting_error_text(c.setting,
                                                 std::optional<std::string>("database is locked")),
              c.text);
  }
  const auto code = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(corvane::sqlite_setting_error_text(SqliteSetting::BusyTimeout,
                                               std::optional<std::error_code>(code)),
            "sqlite sync busy_timeout: " + code.message());
}

TEST(SharedValueCopy, DeepCopyOrNothing) {
  EXPECT_EQ(corvane::shared_value_copy(nullptr), std::nullopt);
  auto shared = std::make_shared<json::value>(json::object{{"a", json::array{1, 2}}});
  const std::shared_ptr<const json::value> element = shared;
  auto copy = corvane::shared_value_copy(element);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, *element);
  // Changing the copy leaves the shared original as it was.
  copy->as_object()["a"].as_array().push_back(3);
  EXPECT_EQ(element->at("a").as_array().size(), 2u);
}

}  // namespace
