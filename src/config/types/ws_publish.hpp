#pragma once
// Settings of the WebSocket publish step: the `ws_publish` key of an action.

#include <optional>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// The fields after `channels` may be left out of the sequence form.
#define WS_PUBLISH_FIELDS(F)                                                                       \
  F(boost::json::value, channels, )                                                                \
  F(std::optional<boost::json::value>, data, .none_when_short()                                    \
    .omit_when_absent())                                                                           \
  F(std::optional<boost::json::value>, retain, .none_when_short()                                  \
    .omit_when_absent())
struct WsPublish {
  CORVANE_RECORD_FIELDS(WS_PUBLISH_FIELDS)
  bool operator==(const WsPublish&) const = default;
};

}  // namespace corvane::config
