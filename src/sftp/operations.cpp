/*
 * Runs one SFTP operation over a connection the caller has already opened and returns either a
 * JSON value or an error text. The entry point at the end picks a handler by name. Handlers share
 * the connection: they arm its watchdog before requests, then call libssh, which blocks. After a
 * failed call they ask the connection for the text at once, since libssh keeps just the last error
 * and a further call could replace it.
 */
#include "sftp/operations.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/unicode_text.hpp"
#include "sftp/watchdog.hpp"

namespace corvane::sftp {

namespace {

namespace json = boost::json;
using Outcome = std::expected<json::value, std::string>;

// Small enough for every server's packet limit; reads that come back short simply go on.
constexpr std::size_t kChunk = 32 * 1024;

// The file-type bits of a mode and the directory type among them.
constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kDirectoryType = 0040000;

// Codes without a case of their own share the default text, so the result is never empty.
std::string_view status_name(int code) {
  switch (code) {
    case SSH_FX_EOF: return "Eof";
    case SSH_FX_NO_SUCH_FILE: return "No such file";
    case SSH_FX_PERMISSION_DENIED: return "Permission denied";
    case SSH_FX_FAILURE: return "Failure";
    case SSH_FX_BAD_MESSAGE: return "Bad message";
    case SSH_FX_NO_CONNECTION: return "No connection";
    case SSH_FX_CONNECTION_LOST: return "Connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "Operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "Invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "No such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists";
    case SSH_FX_WRITE_PROTECT: return "Write protect";
    case SSH_FX_NO_MEDIA: return "No media";
    default: return "Unknown status";
  }
}

// On error returns the close runs after the message has been built, so it cannot change the
// reported reason. Its own status is dropped.
struct FileCloser {
  void operator()(sftp_file f) const { sftp_close(f); }
};
using File = std::unique_ptr<sftp_file_struct, FileCloser>;

struct AttributesFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
using Attributes = std::unique_ptr<sftp_attributes_struct, AttributesFree>;

// Collects entries in the order the server sends them; one failed request discards the whole
// listing.
Outcome list(const SftpConnection& c, const config::Sftp& s) {
  auto fail = [&] { return std::unexpected(fmt::format("sftp: cannot list '{}': {}", s.path, c.error_text())); };
  c.before_request();
  sftp_dir dir = sftp_opendir(c.sftp, s.path.c_str());
  if (dir == nullptr) return fail();
  // Trailing slashes go so that joining adds exactly one: "/data/" becomes "/data" and gives
  // "/data/a", while "/" becomes empty and gives "/a".
  std::string base = s.path;
  while (base.ends_with('/')) base.pop_back();
  json::array entries;
  while (true) {
    c.before_request();
    // A null result means either the end of the directory or a failure; the end-of-directory check
    // after the loop tells them apart.
    Attributes attributes(sftp_readdir(c.sftp, dir));
    if (!attributes) break;
    std::string_view name = attributes->name != nullptr ? attributes->name : "";
    if (name == "." || name == "..") continue;
    // The flags tell which fields the server sent. A missing size or time is reported as 0, which
    // looks the same as a real 0.
    const auto flags = attributes->flags;
    json::object entry;
    entry["name"] = name;
    entry["path"] = fmt::format("{}/{}", base, name);
    entry["size"] = (flags & SSH_FILEXFER_ATTR_SIZE) ? attributes->size : std::uint64_t{0};
    // The masked type is compared whole because other types share the directory bit: 0040755 masks
    // to 0040000 and matches, but a block device masks to 0060000 and does not.
    entry["is_dir"] = (flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0 &&
                      (attributes->permissions & kFileTypeMask) == kDirectoryType;
    entry["modified"] =
        (flags & SSH_FILEXFER_ATTR_ACMODTIME) ? std::uint64_t{attributes->mtime} : std::uint64_t{0};
    entries.push_back(std::move(entry));
  }
  if (!sftp_dir_eof(dir)) {
    // The text is built before the close, which may overwrite libssh's last error.
    auto failed = fail();
    sftp_closedir(dir);
    return failed;
  }
  c.before_request();
  if (sftp_closedir(dir) != SSH_OK) return fail();
  return entries;
}

// Holds the whole file in memory, so the limit is enforced while reading, not taken from a size
// the server states.
Outcome get(const SftpConnection& c, const config::Sftp& s, const SftpLimits& limits) {
  c.before_request();
  File file(sftp_open(c.sftp, s.path.c_str(), O_RDONLY, 0));
  if (!file) return std::unexpected(fmt::format("sftp: cannot read '{}': {}", s.path, c.error_text()));
  std::string bytes;
  char buffer[kChunk];
  while (true) {
    c.before_request();
    const auto n = sftp_read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      std::string reason = c.error_text();
      // Read failures carry the I/O prefix exactly once: "Timeout" becomes "I/O: Timeout", and a
      // text that already has it stays as it is.
      if (!reason.starts_with("I/O: ")) reason.insert(0, "I/O: ");
      return std::unexpected(fmt::format("sftp: cannot read '{}': {}", s.path, reason));
    }
    if (n == 0) break;
    // Tested before the append, so the buffer never exceeds the limit. With a limit of 65536, two
    // full chunks pass and one more byte fails.
    if (bytes.size() + static_cast<std::size_t>(n) > limits.max_get_bytes) {
      return std::unexpected(fmt::format(
          "sftp: cannot read '{}': the file is larger than the {}-byte limit of get "
          "(CORVANE__SFTP_MAX_GET_BYTES)",
          s.path, limits.max_get_bytes));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  file.reset();
  json::object out;
  out["path"] = s.path;
  // Counts the raw bytes, before they are moved or encoded: 3 bytes report 3 although their base64
  // form has 4 characters.
  out["size"] = static_cast<std::uint64_t>(bytes.size());
  // No encoding means text; a value other than "text" takes the base64 branch. Validation sees the
  // complete content, so a character split between two reads does no harm.
  if (!s.encoding || *s.encoding == "text") {
    if (!text::is_valid_utf8(bytes)) {
      return std::unexpected(fmt::format(
          "sftp: '{}' is not valid UTF-8 \u2014 use encoding: base64 for binary files", s.path));
    }
    out["content"] = std::move(bytes);
  } else {
    out["content"] = base64::encode(bytes);
  }
  return out;
}

// Content is checked and decoded before the open, because the open truncates an existing file: bad
// base64 leaves the remote file untouched.
Outcome put(const SftpConnection& c, const config::Sftp& s) {
  if (!s.content) return std::unexpected("sftp: put needs content");
  // Declared outside the branch because the view below may point into it until the last write.
  std::string decoded;
  std::string_view bytes = *s.content;
  if (s.encoding && *s.encoding == "base64") {
    auto d = base64::decode(*s.content);
    if (!d) return std::unexpected("sftp: content is not valid base64: " + d.error());
    decoded = std::move(*d);
    // The view is taken after the move, as moving a short string can change where its characters
    // lie.
    bytes = decoded;
  }
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("sftp: cannot write '{}': {}", s.path, reason));
  };
  c.before_request();
  // 0666 is what servers assume when no permissions come with the open; their umask applies.
  File file(sftp_open(c.sftp, s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!file) return fail(c.error_text());
  // Empty content skips the loop and leaves an empty file. Otherwise 70000 bytes go out as 32768,
  // 32768 and 4464 if each write is accepted in full; a shorter write just advances by what was
  // taken.
  std::size_t at = 0;
  while (at < bytes.size()) {
    c.before_request();
    const auto n = sftp_write(file.get(), bytes.data() + at, std::min(kChunk, bytes.size() - at));
    if (n < 0) return fail(c.error_text());
    // Without this a write that accepts nothing would repeat forever.
    if (n == 0) return fail("write zero");
    at += static_cast<std::size_t>(n);
  }
  // Every write above waited for the server's status, so nothing is left to flush.
  json::object out;
  out["path"] = s.path;
  out["written"] = static_cast<std::uint64_t>(bytes.size());
  return out;
}

// The request is the one for files, not directories. A path that does not exist is an error, not a
// success.
Outcome remove(const SftpConnection& c, const config::Sftp& s) {
  c.before_request();
  if (sftp_unlink(c.sftp, s.path.c_str()) != SSH_OK) {
    return std::unexpected(fmt::format("sftp: cannot delete '{}': {}", s.path, c.error_text()));
  }
  json::object out;
  out["path"] = s.path;
  out["deleted"] = true;
  return out;
}

// A missing destination is refused before anything is sent; whether the destination already exists
// is not checked here.
Outcome rename(const SftpConnection& c, const config::Sftp& s) {
  if (!s.to) return std::unexpected("sftp: rename needs 'to'");
  c.before_request();
  if (sftp_rename(c.sftp, s.path.c_str(), s.to->c_str()) != SSH_OK) {
    return std::unexpected(
        fmt::format("sftp: cannot move '{}' to '{}': {}", s.path, *s.to, c.error_text()));
  }
  json::object out;
  out["from"] = s.path;
  out["to"] = *s.to;
  out["moved"] = true;
  return out;
}

// Creates a single directory with one request: missing parents are not made, and a directory that
// already exists is reported as a failure.
Outcome make_directory(const SftpConnection& c, const config::Sftp& s) {
  c.before_request();
  // 0777 is the servers' own default when no permissions are sent; their umask applies.
  if (sftp_mkdir(c.sftp, s.path.c_str(), 0777) != SSH_OK) {
    return std::unexpected(fmt::format("sftp: cannot create '{}': {}", s.path, c.error_text()));
  }
  json::object out;
  out["path"] = s.path;
  out["created"] = true;
  return out;
}

}  // namespace

// Each call replaces the deadline, so the limit applies to a request, not to the operation: a get
// of 64 MiB in full chunks takes 2048 data reads, each with its own time. Without a watchdog no
// limit is set here.
void SftpConnection::before_request() const {
  if (watchdog != nullptr) watchdog->arm(request_limit);
}

// The watchdog is asked first because its socket shutdown makes libssh report an ordinary
// connection error, which would hide the time-out.
std::string SftpConnection::error_text() const {
  if (watchdog != nullptr && watchdog->fired()) return "Timeout";
  const char* raw = ssh_get_error(ssh);
  std::string_view message = raw != nullptr ? raw : "";
  // A status reply of the server; anything else is a failure of the channel or connection.
  constexpr std::string_view kServer = "SFTP server: ";
  if (ssh_get_error_code(ssh) == SSH_REQUEST_DENIED && message.starts_with(kServer)) {
    const int code = sftp_get_error(sftp);
    message.remove_prefix(kServer.size());
    // A denied request with status 3 and the message "SFTP server: no access" gives "Permission
    // denied: no access". Without a positive status the text falls through to the I/O form, with
    // the prefix already removed.
    if (code > SSH_FX_OK) return fmt::format("{}: {}", status_name(code), message);
  }
  return fmt::format("I/O: {}", message);
}

std::expected<json::value, std::string> run_sftp_operation(const SftpConnection& connection,
                                                           const config::Sftp& settings,
                                                           const SftpLimits& limits) {
  // The lowered name is also the one shown in the error, so "Copy" is reported as 'copy'.
  const std::string operation = text::ascii_lower(settings.operation);
  if (operation == "list") return list(connection, settings);
  if (operation == "get") return get(connection, settings, limits);
  if (operation == "put") return put(connection, settings);
  if (operation == "delete") return remove(connection, settings);
  if (operation == "rename") return rename(connection, settings);
  if (operation == "mkdir") return make_directory(connection, settings);
  return std::unexpected(fmt::format(
      "sftp: unknown operation '{}' \u2014 use list, get, put, delete, rename or mkdir", operation));
}

}  // namespace corvane::sftp
