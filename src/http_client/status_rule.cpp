/*
 * Reads the integer `status` member of a JSON answer, asks config::status_succeeds about it, and
 * turns a status outside the rule into a StatusRefusal with its message.
 */
#include "http_client/status_rule.hpp"

#include <boost/json/value.hpp>

namespace corvane::http_client {

std::optional<StatusRefusal> status_refusal(const std::optional<config::StatusExpectation>& expect,
                                            const boost::json::value& answer) {
  const auto* obj = answer.if_object();
  if (!obj) return std::nullopt;
  const auto* member = obj->if_contains("status");
  if (!member) return std::nullopt;
  std::uint64_t raw = 0;
  // Boost.JSON holds integers as signed or unsigned, so both kinds are read; -1, 200.0 and "200"
  // match neither branch and give no refusal.
  if (member->is_uint64()) {
    raw = member->get_uint64();
  } else if (member->is_int64() && member->get_int64() >= 0) {
    raw = static_cast<std::uint64_t>(member->get_int64());
  } else {
    return std::nullopt;
  }
  const auto status = static_cast<std::uint16_t>(raw & 0xFFFF);
  if (config::status_succeeds(expect, status)) return std::nullopt;
  return StatusRefusal{status, "http status " + std::to_string(status) +
                                   (expect ? " (outside expect_status)" : " (expected 2xx or 304)")};
}

}  // namespace corvane::http_client
