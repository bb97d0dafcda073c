#pragma once
// The SFTP action: one SSH connection per run, the host-key policy, key or password login, the
// "sftp" subsystem and one file operation. Nothing is pooled or remembered between runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/sftp.hpp"

namespace corvane::sftp {

struct SftpLimits {
  // The most bytes a `get` reads; counted while reading (CORVANE__SFTP_MAX_GET_BYTES).
  std::uint64_t max_get_bytes = 64ull * 1024 * 1024;
  // How long one SFTP request may wait for its reply.
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(10);
};

// The limits with CORVANE__SFTP_MAX_GET_BYTES read from the environment (a positive decimal
// count of bytes; anything else keeps the default).
SftpLimits sftp_limits_from_env();

// The host-key message: neither `host_key` nor `accept_any_host_key` is set.
extern const std::string_view kHostKeyRequired;

// The operation's JSON value, or the action's error text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> execute_sftp_action(
    const config::Sftp& settings, SftpLimits limits = {});

}  // namespace corvane::sftp
