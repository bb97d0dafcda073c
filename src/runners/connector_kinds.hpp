#pragma once
// Dispatch rows that hand an action's block whole to a connector and store what comes back.

#include <boost/asio/awaitable.hpp>

#include "email/email_action.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

// Service discovery: the members as the action's data, or the connector's error text.
boost::asio::awaitable<void> run_discover_kind(Attempt& attempt);

// SFTP: the operation's value as the action's data, or the connector's error text.
boost::asio::awaitable<void> run_sftp_kind(Attempt& attempt);

// E-mail: a single message has no data of its own; a batch's data is {sent, skipped}: the
// messages sent and the places (from 0) of the rows left out for having no recipient, which a
// WARN event names. A failure goes to the error list (and the configured `error_message` to
// `error`); success sets `success_message`. `evaluate` resolves the message fields against the
// run with the action's `params`.
boost::asio::awaitable<void> run_email_kind(Attempt& attempt, email::FieldEvaluator evaluate);

}  // namespace corvane::runners
