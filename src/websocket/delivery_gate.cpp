#include "websocket/delivery_gate.hpp"

namespace corvane::websocket {

void DeliveryGate::subscribed(std::string channel, bool wildcard, bool checked) {
  if (!wildcard) {
    named_.insert(std::move(channel));
  } else if (checked) {
    checked_filters_.insert(std::move(channel));
  }
}

void DeliveryGate::unsubscribed(std::string_view channel) {
  if (auto it = named_.find(channel); it != named_.end()) named_.erase(it);
  if (auto it = checked_filters_.find(channel); it != checked_filters_.end()) {
    checked_filters_.erase(it);
  }
}

DeliveryGate::Verdict DeliveryGate::verdict(std::string_view channel) const {
  // Without a checked wildcard every message came through a subscription allowed as it is.
  if (checked_filters_.empty() || named_.contains(channel)) return Verdict::Send;
  auto answer = answers_.find(channel);
  if (answer == answers_.end()) return Verdict::Ask;
  return answer->second ? Verdict::Send : Verdict::Drop;
}

void DeliveryGate::decided(std::string channel, bool allowed) {
  if (answers_.size() >= kKeptAnswers) answers_.clear();
  answers_.insert_or_assign(std::move(channel), allowed);
}

}  // namespace corvane::websocket
