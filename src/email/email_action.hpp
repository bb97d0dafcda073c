#pragma once
// The e-mail action: checks the settings, parses the sender and the reply address, finds the
// SMTP pool of the `smtp` block and sends one message, or one per row of `rows`. The message
// fields are evaluated once more as templates with the action's `params`, through the evaluator
// the caller hands in.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/types/email.hpp"
#include "core/owner.hpp"

namespace corvane::email {

// Evaluates one template text under a label ("email to", "email subject", ...); a failure is the
// evaluator's messages joined with "; ". `required` names a setting the message cannot go without
// (the recipients): a marker there that resolves to nothing or to null fails it by that name.
using FieldEvaluator = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    std::string text, std::string_view label, config::RequiredSetting required)>;

// What a successful action sent. A batch counts its messages and names the rows it skipped for
// having no recipient (no `to` text, or a blank one), by their places in `rows` from 0.
struct EmailSent {
  bool batch = false;
  std::size_t sent = 0;
  std::vector<std::size_t> skipped;
};

// What was sent, or the action's error text. Messages sent before a batch failure stay sent. The
// connections are pooled for the run's owner.
boost::asio::awaitable<std::expected<EmailSent, std::string>> run_email_action(
    const config::Email& settings, const FieldEvaluator& evaluate, Owner owner);

}  // namespace corvane::email
