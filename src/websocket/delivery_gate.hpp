#pragma once
// Which live messages a realtime connection may be sent. A subscription to a channel by its name
// was authorized for that channel. A wildcard subscription ("+", "#") was authorized for the
// filter as written, which says nothing about the channels it reaches: when an authorizer
// decided it, each channel a message arrives on through it is authorized on its own, once, before
// its first message goes out. Touched only on the connection's strand.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace corvane::websocket {

class DeliveryGate {
 public:
  // A subscription the broker link took; `checked` for a wildcard that an authorizer decided.
  void subscribed(std::string channel, bool wildcard, bool checked);
  void unsubscribed(std::string_view channel);

  enum class Verdict { Send, Drop, Ask };
  // What to do with a message on `channel` (a name, never a filter).
  Verdict verdict(std::string_view channel) const;
  // The authorizer's answer for a channel asked about, kept while the connection lasts; past
  // kKeptAnswers they are all forgotten, and asked for again as messages come.
  void decided(std::string channel, bool allowed);

  // Channel answers kept at most.
  static constexpr std::size_t kKeptAnswers = 1024;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> named_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> checked_filters_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> answers_;
};

}  // namespace corvane::websocket
