#include "runners/connector_kinds.hpp"

#include <boost/json.hpp>

#include "discovery/discovery.hpp"
#include "runners/run_owner.hpp"
#include "sftp/sftp_action.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_discover_kind(Attempt& a) {
  auto op = discovery::run_discovery(*a.record.action->discover, run_owner(a.run));
  auto found = co_await std::move(op);
  if (!found) {
    a.record.error = std::move(found.error());
    co_return;
  }
  a.record.set_data(std::move(*found));
}

boost::asio::awaitable<void> run_sftp_kind(Attempt& a) {
  static const sftp::SftpLimits limits = sftp::sftp_limits_from_env();
  auto op = sftp::execute_sftp_action(*a.record.action->sftp, limits);
  auto done = co_await std::move(op);
  if (!done) {
    a.record.error = std::move(done.error());
    co_return;
  }
  a.record.set_data(std::move(*done));
}

boost::asio::awaitable<void> run_email_kind(Attempt& a, email::FieldEvaluator evaluate) {
  const config::Email& settings = *a.record.action->email;
  auto op = email::run_email_action(settings, evaluate, run_owner(a.run));
  auto done = co_await std::move(op);
  if (done) {
    if (settings.success_message) a.record.message = *settings.success_message;
    co_return;
  }
  if (settings.error_message) a.record.error = *settings.error_message;
  a.record.add_error(done.error());
}

}  // namespace corvane::runners
