#pragma once
// Settings of an SFTP step: one file operation against one server, the `sftp` key of an action.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define SFTP_FIELDS(F)                                                                             \
  F(std::string, host, .doc("Host name or address of the SFTP server"))                            \
  F(std::optional<std::uint16_t>, port, .doc("TCP port of the server; 22 when absent"))            \
  F(std::string, user, .doc("User name to authenticate as"))                                       \
  F(std::optional<std::string>, password, .doc("Password for password authentication"))            \
  F(std::optional<std::string>, private_key,                                                       \
    .doc("Private key in PEM or OpenSSH form; preferred over the password"))                       \
  F(std::optional<std::string>, private_key_passphrase, .doc("Passphrase of the private key"))     \
  F(std::optional<std::string>, host_key,                                                          \
    .doc("The server's host-key fingerprint, as ssh-keygen -lf prints it"))                        \
  F(std::optional<bool>, accept_any_host_key,                                                      \
    .doc("Connect without verifying the server's identity"))                                       \
  F(std::optional<std::string>, timeout,                                                           \
    .doc("Connect and idle time limit as a duration text; 30s when absent"))                       \
  F(std::string, operation, .doc("One of list, get, put, delete, rename, mkdir"))                  \
  F(std::string, path, .doc("The remote path the operation applies to"))                           \
  F(std::optional<std::string>, to, .doc("Destination path of a rename"))                          \
  F(std::optional<std::string>, content, .doc("The data a put writes"))                            \
  F(std::optional<std::string>, encoding,                                                          \
    .doc("Form of the file data exchanged: text or base64; text when absent"))
struct Sftp {
  CORVANE_RECORD_FIELDS(SFTP_FIELDS)
  bool operator==(const Sftp&) const = default;
};

}  // namespace corvane::config
