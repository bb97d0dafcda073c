// Mailboxes and address lists: the accepted forms, the reasons of refusal, and that nothing
// able to end a header line or an SMTP command gets through.

#include <gtest/gtest.h>

#include "email/mailbox.hpp"

namespace corvane::email {
namespace {

std::string shown(const std::expected<Mailbox, std::string>& m) {
  if (!m) return "error: " + m.error();
  return (m->name ? "[" + *m->name + "] " : std::string()) + m->address();
}

TEST(Mailbox, Forms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"  ann@example.com  ", "ann@example.com"},
      {"Ann Lee <ann@example.com>", "[Ann Lee] ann@example.com"},
      {"\"Lee, Ann\" <ann@example.com>", "[Lee, Ann] ann@example.com"},
      {"\"a \\\"q\\\" <b>\" <ann@example.com>", "[a \"q\" <b>] ann@example.com"},
      {"<ann@example.com>", "ann@example.com"},
      {"Zoë <zoë@exämple.de>", "[Zoë] zoë@exämple.de"},
      {"\"odd user\"@example.com", "\"odd user\"@example.com"},
      {"a.b+tag@[192.0.2.1]", "a.b+tag@[192.0.2.1]"},
      {"x@[IPv6:2001:db8::1]", "x@[IPv6:2001:db8::1]"},
      // Refusals and their reasons.
      {"", "error: Missing domain or user"},
      {"ann", "error: Missing domain or user"},
      {"@example.com", "error: Missing domain or user"},
      {"ann@", "error: Missing domain or user"},
      {"Ann <ann@example.com", "error: Unbalanced angle bracket"},
      {"Ann ann@example.com>", "error: Unbalanced angle bracket"},
      {"Ann <a@b.c> <d@e.f>", "error: Unbalanced angle bracket"},
      {"a..b@example.com", "error: Invalid email user"},
      {"a b@example.com", "error: Invalid email user"},
      {"ann@exa_mple.com", "error: Invalid email domain"},
      {"ann@-example.com", "error: Invalid email domain"},
      {"ann@[300.1.1.1]", "error: Invalid email domain"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(shown(parse_mailbox(text)), expected) << text;
}

TEST(Mailbox, ControlCharactersNeverPass) {
  // Each would start a header or an SMTP command of its own.
  const std::string_view cases[] = {
      "Ann\r\nBcc: evil@example.com <ann@example.com>",
      "\"Ann\r\nX: y\" <ann@example.com>",
      "ann\r\nRCPT TO:<evil@example.com>@example.com",
      "ann@example.com\r\nRCPT TO:<evil@example.com>",
      "Ann\x01 <ann@example.com>",
      "ann@exam\nple.com",
  };
  for (const auto text : cases) EXPECT_FALSE(parse_mailbox(text)) << text;
}

TEST(AddressList, SplitsAtEveryCommaAndSkipsEmptyPieces) {
  auto list = parse_address_list("a@x.test, ,b@x.test,");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].address(), "b@x.test");
  auto none = parse_address_list(" , ,");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Quotes do not protect a comma, and a bad piece is not skipped.
  EXPECT_EQ(parse_address_list("\"Lee, Ann\" <ann@x.test>").error(),
            "invalid address '\"Lee': Missing domain or user");
  EXPECT_EQ(parse_address_list("a@x.test, nodomain , b@x.test").error(),
            "invalid address 'nodomain': Missing domain or user");
}

}  // namespace
}  // namespace corvane::email
