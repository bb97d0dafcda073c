#pragma once
// Settings of an action that waits for an outside callback: the `wait_for_callback` key.

#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define WAIT_FOR_CALLBACK_FIELDS(F)                                                                \
  F(std::string, token, .doc("The unguessable secret that identifies this wait"))                  \
  F(std::string, timeout, .doc("How long to wait before giving up, such as 7d"))
struct WaitForCallback {
  CORVANE_RECORD_FIELDS(WAIT_FOR_CALLBACK_FIELDS)
  bool operator==(const WaitForCallback&) const = default;
};

}  // namespace corvane::config
