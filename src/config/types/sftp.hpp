#pragma once
// Settings of an SFTP step: one file operation against one server, the `sftp` key of an action.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define SFTP_FIELDS(F)                                                                             \
  F(std::string, host, .doc("Host name or address of the SFTP server"))                            \
  F(std::optional<std::uint16_t>, port, .omit_when_absent()                                        \
    .doc("TCP port of the server; 22 when absent"))                                                \
  F(std::string, user, .doc("User name to authenticate as"))                                       \
  F(std::optional<std::string>, password, .omit_when_absent()                                      \
    .doc("Password for password authentication"))                                                  \
  F(std::optional<std::string>, private_key,                                                       \
    .omit_when_absent().doc("Private key in PEM or OpenSSH form; preferred over the password"))    \
  F(std::optional<std::string>, private_key_passphrase, .omit_when_absent()                        \
    .doc("Passphrase of the private key"))                                                         \
  F(std::optional<std::string>, host_key,                                                          \
    .omit_when_absent().doc("The server's host-key fingerprint, as ssh-keygen -lf prints it"))     \
  F(std::optional<bool>, accept_any_host_key,                                                      \
    .omit_when_absent().doc("Connect without verifying the server's identity"))                    \
  F(std::optional<std::string>, timeout,                                                           \
    .omit_when_absent().doc("Connect and idle time limit as a duration text; 30s when absent"))    \
  F(std::string, operation, .doc("One of list, get, put, delete, rename, mkdir"))                  \
  F(std::string, path, .doc("The remote path the operation applies to"))                           \
  F(std::optional<std::string>, to, .omit_when_absent().doc("Destination path of a rename"))       \
  F(std::optional<std::string>, content, .omit_when_absent().doc("The data a put writes"))         \
  F(std::optional<std::string>, encoding,                                                          \
    .omit_when_absent().doc("Form of the file data exchanged: text or base64; text when absent"))
struct Sftp {
  CORVANE_RECORD_FIELDS(SFTP_FIELDS)
  bool operator==(const Sftp&) const = default;
};

}  // namespace corvane::config
