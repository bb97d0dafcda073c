#include "runners/connector_kinds.hpp"

#include <boost/json.hpp>

#include "core/log.hpp"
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

namespace {

// A batch's data: how many messages went out and the places of the rows left out.
void record_batch(Attempt& a, const email::EmailSent& sent) {
  boost::json::array skipped;
  for (const auto at : sent.skipped) skipped.emplace_back(at);
  if (!sent.skipped.empty()) {
    std::string places;
    for (const auto at : sent.skipped) places += (places.empty() ? "" : ", ") + std::to_string(at);
    CORVANE_WARN("corvane_actions::run_actions",
                 "email rows skipped: no recipient (`to` missing, not a text or blank)",
                 {"config", a.run.config_name()}, {"name", std::string_view(*a.record.name)},
                 {"rows", std::string_view(places)}, {"sent", sent.sent});
  }
  a.record.set_data(boost::json::object{{"sent", sent.sent}, {"skipped", std::move(skipped)}});
}

}  // namespace

boost::asio::awaitable<void> run_email_kind(Attempt& a, email::FieldEvaluator evaluate) {
  const config::Email& settings = *a.record.action->email;
  auto op = email::run_email_action(settings, evaluate, run_owner(a.run));
  auto done = co_await std::move(op);
  if (done) {
    if (settings.success_message) a.record.message = *settings.success_message;
    if (done->batch) record_batch(a, *done);
    co_return;
  }
  if (settings.error_message) a.record.error = *settings.error_message;
  a.record.add_error(done.error());
}

}  // namespace corvane::runners
