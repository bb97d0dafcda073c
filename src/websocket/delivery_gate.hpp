#pragma once
// Which live messages a realtime connection may be sent. A subscription to a channel by its name
// was authorized for that channel. A wildcard subscription ("+", "#") was authorized for the
// filter as written, which says nothing about the channels it reaches: when an authorizer
// decided it, each channel a message arrives on is authorized on its own, once, before its first
// message goes out. The connection's writer looks at each live message as it takes it from the
// outbound queue, so the look comes later than the delivery: once a decided wildcard was taken,
// the connection keeps looking until it ends, and a message that came through a wildcard
// unsubscribed meanwhile is still asked about. A connection whose subscriptions no authorizer
// decided holds nothing here. Touched only on the connection's executor.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "websocket/authorizer.hpp"

namespace corvane::websocket {

class DeliveryGate {
 public:
  // A subscription the broker link took; `granted` when an authorizer decided it, for whom
  // `check` asks. Only what an authorizer decided is kept.
  void subscribed(std::string channel, bool wildcard, bool granted, const ChannelCheck& check);
  void unsubscribed(std::string_view channel);

  // Every live message goes as it is: no wildcard an authorizer decided was taken.
  bool open() const { return !kept_ || !kept_->checking; }

  enum class Verdict { Send, Drop, Ask };
  // What to do with a message on `channel` (a name, never a filter).
  Verdict verdict(std::string_view channel) const;
  // The authorizer's answer for a channel asked about, kept while the connection lasts; past
  // kKeptAnswers they are all forgotten, and asked for again as messages come.
  void decided(std::string channel, bool allowed);
  // Whom to ask about a channel; only while the gate is not open.
  const ChannelCheck& check() const { return kept_->check; }

  // Channel answers kept at most.
  static constexpr std::size_t kKeptAnswers = 1024;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  // Made at the first subscription an authorizer decided.
  struct Kept {
    ChannelCheck check;
    bool checking = false;  // a decided wildcard was taken
    TextSet named;
    std::unordered_map<std::string, bool, TextHash, std::equal_to<>> answers;
  };
  std::unique_ptr<Kept> kept_;
};

}  // namespace corvane::websocket
