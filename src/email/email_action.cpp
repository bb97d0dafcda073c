/*
 * Sends the configured e-mail over a pooled SMTP connection, as one message or as a batch.
 * run_email_action checks the settings, fills the MessageParts shared by both ways (sender, reply
 * address, attachments) and fetches the pool, then awaits send_rows or send_single. Those two fill
 * in the remaining fields, let build_email_message turn them into bytes and an envelope, and pass
 * these to the pool. The first error text ends the action at any stage.
 */
#include "email/email_action.hpp"

#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/model/value_types.hpp"
#include "config/reading/json_text_deserializer.hpp"
#include "core/unicode_text.hpp"
#include "email/message.hpp"
#include "email/smtp_pool.hpp"

namespace corvane::email {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Done = std::expected<EmailSent, std::string>;

// A value of another type counts as missing: {"to": 5} and a row that is not an object both give
// nullopt, with no error.
std::optional<std::string> row_text(const json::value& row, std::string_view key) {
  const auto* object = row.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Three outcomes: an unset text gives an empty optional without calling the evaluator, a set one
// gives its evaluated text, and an evaluator failure is passed on as the error.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> evaluate_optional(
    const FieldEvaluator& evaluate, const std::optional<std::string>& text,
    std::string_view label, config::RequiredSetting required) {
  if (!text) co_return std::optional<std::string>();
  auto op = evaluate(*text, label, required);
  auto value = co_await std::move(op);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return std::optional<std::string>(std::move(*value));
}

// Messages go out one by one as the rows are read, so an error in row 3 comes after rows 0 to 2
// were handled, and later rows are not tried.
asio::awaitable<Done> send_rows(const config::Email& settings, const FieldEvaluator& evaluate,
                                MessageParts parts, SmtpPool& pool) {
  auto evaluating = evaluate(*settings.rows, "email rows", {});
  auto text = co_await std::move(evaluating);
  if (!text) co_return std::unexpected(std::move(text.error()));
  std::vector<json::value> rows;
  if (auto read = config::read_json_text(*text, rows); !read) {
    co_return std::unexpected("email rows must resolve to a JSON array: " + read.error().message);
  }
  EmailSent done{true, 0, {}};
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const json::value& row = rows[at];
    const std::string to(text::trim_unicode_whitespace(row_text(row, "to").value_or("")));
    if (to.empty()) {
      done.skipped.push_back(at);
      continue;
    }
    // parts is reused for the whole batch. Each field a row can set is overwritten here, also with
    // an empty value, so that nothing from the previous row reaches the next recipient. A field
    // added to the rows must be reset here too.
    parts.to = to;
    parts.cc = row_text(row, "cc");
    parts.bcc = row_text(row, "bcc");
    parts.subject = row_text(row, "subject").value_or("");
    parts.html = row_text(row, "html");
    parts.text = row_text(row, "text");
    auto message = build_email_message(parts);
    if (!message) co_return std::unexpected(std::move(message.error()));
    auto sending = send_smtp_message(pool, message->envelope, message->bytes);
    if (auto sent = co_await std::move(sending); !sent) {
      co_return std::unexpected(fmt::format("Could not send email to {}: {}", to, sent.error()));
    }
    ++done.sent;
  }
  co_return done;
}

asio::awaitable<Done> send_single(const config::Email& settings, const FieldEvaluator& evaluate,
                                  MessageParts parts, SmtpPool& pool) {
  // In this order; the first failure ends the action.
  std::optional<std::string> to, subject;
  // Pairs each setting with the place its evaluated text goes. The pointers aim at locals of this
  // coroutine, which stay alive across the awaits below. Entries without a fourth value leave
  // `required` value-initialised, so `to` alone is marked as required.
  const struct {
    std::optional<std::string> text;
    std::optional<std::string>* out;
    std::string_view label;
    config::RequiredSetting required;
  } fields[] = {
      {settings.to, &to, "email to", {"email.to", config::RequiredKind::Value}},
      {settings.cc, &parts.cc, "email cc"},
      {settings.bcc, &parts.bcc, "email bcc"},
      {settings.subject, &subject, "email subject"},
      {settings.html, &parts.html, "email html"},
      {settings.text, &parts.text, "email text"},
  };
  for (const auto& field : fields) {
    auto op = evaluate_optional(evaluate, field.text, field.label, field.required);
    auto value = co_await std::move(op);
    if (!value) co_return std::unexpected(std::move(value.error()));
    *field.out = std::move(*value);
  }
  parts.to = std::move(*to);
  parts.subject = std::move(*subject);
  auto message = build_email_message(parts);
  if (!message) co_return std::unexpected(std::move(message.error()));
  auto sending = send_smtp_message(pool, message->envelope, message->bytes);
  if (auto sent = co_await std::move(sending); !sent) {
    co_return std::unexpected("Could not send email: " + sent.error());
  }
  co_return EmailSent{false, 1, {}};
}

}  // namespace

asio::awaitable<Done> run_email_action(const config::Email& settings,
                                       const FieldEvaluator& evaluate, Owner owner) {
  if (settings.aws_ses.value_or(false)) {
    co_return std::unexpected(
        "aws_ses is not implemented \u2014 configure an `smtp:` block instead");
  }
  if (!settings.smtp) co_return std::unexpected("Unable to send email");
  auto from = parse_mailbox(settings.from);
  if (!from) co_return std::unexpected(std::move(from.error()));
  // Takes the sender; the fields not named here keep their defaults until a later step fills them.
  MessageParts parts{std::move(*from)};
  if (settings.reply_to) {
    auto evaluating = evaluate(*settings.reply_to, "email replyto", {});
    auto text = co_await std::move(evaluating);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto reply_to = parse_mailbox(*text);
    if (!reply_to) co_return std::unexpected(std::move(reply_to.error()));
    parts.reply_to = std::move(*reply_to);
  }
  // A pointer into settings, not a copy: settings must stay alive and unchanged until the sending
  // coroutine has finished.
  parts.attachments = settings.attachments ? &*settings.attachments : nullptr;
  // The callee gets the pool by reference, so this local has to stay in scope until the send has
  // been awaited. Returning the inner coroutine without awaiting it here would break that.
  auto pool =
      get_smtp_pool(smtp_endpoint(*settings.smtp), smtp_pool_key(*settings.smtp), owner);
  if (settings.rows) {
    auto op = send_rows(settings, evaluate, std::move(parts), *pool);
    co_return co_await std::move(op);
  }
  auto op = send_single(settings, evaluate, std::move(parts), *pool);
  co_return co_await std::move(op);
}

}  // namespace corvane::email
