/*
 * Decides whether a live message is sent, dropped or asked about, from the subscriptions an
 * authorizer granted and the answers it gave per channel.
 */
#include "websocket/delivery_gate.hpp"

namespace corvane::websocket {

void DeliveryGate::subscribed(std::string channel, bool wildcard, bool granted,
                              const ChannelCheck& check) {
  if (!granted) return;
  // The check of the first granted subscription is the one kept; later calls leave it in place.
  if (!kept_) kept_ = std::make_unique<Kept>(Kept{check, false, {}, {}});
  if (wildcard) {
    kept_->checking = true;
  } else {
    kept_->named.insert(std::move(channel));
  }
}

void DeliveryGate::unsubscribed(std::string_view channel) {
  if (!kept_) return;
  if (auto it = kept_->named.find(channel); it != kept_->named.end()) kept_->named.erase(it);
}

DeliveryGate::Verdict DeliveryGate::verdict(std::string_view channel) const {
  // Without a decided wildcard every message came through a subscription allowed as it is.
  if (open() || kept_->named.contains(channel)) return Verdict::Send;
  auto answer = kept_->answers.find(channel);
  if (answer == kept_->answers.end()) return Verdict::Ask;
  return answer->second ? Verdict::Send : Verdict::Drop;
}

void DeliveryGate::decided(std::string channel, bool allowed) {
  if (!kept_) return;
  // Clearing before the insert lets the newest answer survive: with 1024 answers held, the next
  // call leaves just its own.
  if (kept_->answers.size() >= kKeptAnswers) kept_->answers.clear();
  kept_->answers.insert_or_assign(std::move(channel), allowed);
}

}  // namespace corvane::websocket
