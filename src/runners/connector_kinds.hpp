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

// E-mail: no data of its own. A failure goes to the error list (and the configured
// `error_message` to `error`), which the "email error" event carries; success sets
// `success_message`.
// `evaluate` resolves the message fields against the run with the action's `params`.
boost::asio::awaitable<void> run_email_kind(Attempt& attempt, email::FieldEvaluator evaluate);

}  // namespace corvane::runners
