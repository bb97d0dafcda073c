#pragma once
// The six file operations of the SFTP action over an open libssh SFTP session: list, get, put,
// delete, rename and mkdir. Blocking: they run on the blocking pool inside the action's session.

#include <chrono>
#include <expected>
#include <string>

#include <boost/json/fwd.hpp>

#include "config/types/sftp.hpp"
#include "sftp/sftp_action.hpp"

struct ssh_session_struct;
struct sftp_session_struct;

namespace corvane::sftp {

class Watchdog;

// An open SFTP connection as the operations use it.
struct SftpConnection {
  ssh_session_struct* ssh = nullptr;
  sftp_session_struct* sftp = nullptr;
  Watchdog* watchdog = nullptr;
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(10);

  // Gives the next request its time limit.
  void before_request() const;
  // The client's text of the last failure: "{status}: {server message}", "I/O: {reason}" or
  // "Timeout".
  std::string error_text() const;
};

// The operation's JSON value or its error text. `operation` is matched after ASCII lower-casing.
std::expected<boost::json::value, std::string> run_sftp_operation(const SftpConnection& connection,
                                                                  const config::Sftp& settings,
                                                                  const SftpLimits& limits);

}  // namespace corvane::sftp
