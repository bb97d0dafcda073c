/*
 * Declares the settings of an SFTP operation as one record. The field macro gives each setting its
 * type, name and reading options, and serves twice: for the members here and for the record
 * description in the source file. Optional settings stay absent when not given, so whoever uses
 * the record supplies values such as the port.
 */
#pragma once
// Settings of an SFTP step: one file operation against one server, the `sftp` key of an action.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// Examples are written as JSON text, so `R"("list")"` is the word with its quotation marks.
// `operation` is a plain string, and its type does not limit it to the six words shown. Keep `//`
// comments out of the macro: lines are joined before comments are removed, so one would swallow
// the rest of the list.
#define SFTP_FIELDS(F)                                                                             \
  F(std::string, host, .address_setting("sftp.host"))                                              \
  F(std::optional<std::uint16_t>, port, .omit_when_absent())                                       \
  F(std::string, user, .required_setting("sftp.user"))                                             \
  F(std::optional<std::string>, password, .omit_when_absent())                                     \
  F(std::optional<std::string>, private_key,                                                       \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, private_key_passphrase, .omit_when_absent())                       \
  F(std::optional<std::string>, host_key,                                                          \
    .omit_when_absent())                                                                           \
  F(std::optional<bool>, accept_any_host_key,                                                      \
    .omit_when_absent().reader(read_true_false))                                                   \
  F(std::optional<std::string>, timeout,                                                           \
    .omit_when_absent())                                                                           \
  F(std::string, operation, .example(R"("list")").example(R"("get")").example(R"("put")")          \
    .example(R"("delete")").example(R"("rename")").example(R"("mkdir")"))                          \
  F(std::string, path, .required_setting("sftp.path"))                                             \
  F(std::optional<std::string>, to, .omit_when_absent().required_setting("sftp.to"))               \
  F(std::optional<std::string>, content, .omit_when_absent().required_setting("sftp.content"))     \
  F(std::optional<std::string>, encoding,                                                          \
    .omit_when_absent().example(R"("text")").example(R"("base64")"))
// Equality compares the settings as held: an absent `port` and a port of 22 are different.
struct Sftp {
  CORVANE_RECORD_FIELDS(SFTP_FIELDS)
  bool operator==(const Sftp&) const = default;
};

}  // namespace corvane::config
