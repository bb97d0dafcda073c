#pragma once
// Settings of an action that waits for an outside callback: the `wait_for_callback` key.

#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define WAIT_FOR_CALLBACK_FIELDS(F)                                                                \
  F(std::string, token, .required_setting("wait_for_callback.token"))                              \
  F(std::string, timeout, )
struct WaitForCallback {
  CORVANE_RECORD_FIELDS(WAIT_FOR_CALLBACK_FIELDS)
  bool operator==(const WaitForCallback&) const = default;
};

}  // namespace corvane::config
