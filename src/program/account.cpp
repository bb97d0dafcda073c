/*
 * Keeps a machine's login in a JSON file under the state directory and serves the commands that
 * show or delete it. Saving, reading and logout all find the file through the same directory
 * lookup, so they agree on its place as long as the environment doesn't change. Commands return
 * their error as a value, which a separate function turns into a message and exit status. The
 * remaining helpers start a browser and pick fields out of JSON replies.
 */
#include "program/account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/reading/json_text_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "core/env_settings.hpp"
#include "core/json_write.hpp"
#include "program/environment.hpp"

extern char** environ;

namespace corvane::program {

namespace {

constexpr std::string_view kCredentialsFile = "credentials.json";

}  // namespace

std::optional<std::filesystem::path> state_dir() {
  if (auto dir = environment_value("CORVANE_STATE_DIR")) return std::filesystem::path(*dir);
  if (auto home = environment_value("HOME")) return std::filesystem::path(*home) / ".corvane";
  return std::nullopt;
}

CORVANE_RECORD_INFO(Credentials, CREDENTIALS_FIELDS, .skip_unknown())

std::optional<Credentials> parse_credentials(std::string_view text) {
  Credentials credentials;
  if (!config::read_json_text(text, credentials)) return std::nullopt;
  if (credentials.api_key.empty()) return std::nullopt;
  return credentials;
}

std::optional<Credentials> read_credentials() {
  const auto dir = state_dir();
  if (!dir) return std::nullopt;
  std::ifstream file(*dir / kCredentialsFile, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reaching the end of the file doesn't set badbit, but a read error does, so a partly read file
  // is never parsed.
  if (file.bad()) return std::nullopt;
  return parse_credentials(text);
}

// Strings go through the quoting helper so that quotes or control characters in a name can't break
// the JSON. The result is meant to be read back by `parse_credentials`.
std::string credentials_text(const Credentials& credentials) {
  std::string out = "{\n  \"api_key\": ";
  json::append_quoted(out, credentials.api_key);
  out += ",\n  \"organization_uuid\": ";
  json::append_quoted(out, credentials.organization_uuid);
  out += ",\n  \"organization_name\": ";
  if (credentials.organization_name) {
    json::append_quoted(out, *credentials.organization_name);
  } else {
    out += "null";
  }
  out += ",\n  \"created_at\": " + std::to_string(credentials.created_at) + "\n}";
  return out;
}

// The old file stays in place until the final rename, so a failure at any earlier step leaves the
// previous login usable.
std::expected<std::filesystem::path, std::string> save_credentials(const Credentials& credentials) {
  const auto dir = state_dir();
  if (!dir) return std::unexpected(std::string("no state directory: set CORVANE_STATE_DIR or HOME"));
  // An empty path means the working directory, which needs no creating.
  if (!dir->empty()) {
    // Every directory made here is the owner's alone (mode 0700, whatever the umask).
    std::filesystem::path made;
    // Builds the path one component at a time: for /home/a/.corvane it tries /, /home, /home/a and
    // then the full path. Directories that already exist keep their mode.
    for (const auto& part : *dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) == 0) {
        ::chmod(made.c_str(), 0700);
      } else if (errno != EEXIST) {
        return std::unexpected(std::string(std::strerror(errno)));
      }
    }
    std::error_code ec;
    // EEXIST is also what mkdir reports for a regular file, so the final path still has to be
    // shown to be a directory.
    if (!std::filesystem::is_directory(*dir, ec)) {
      return std::unexpected(std::string(std::strerror(ENOTDIR)));
    }
  }
  const auto path = *dir / kCredentialsFile;
  auto temporary = path;
  // The temporary file sits beside its target because rename can't cross file systems. The process
  // id keeps two simultaneous logins from writing to the same one.
  temporary += ".tmp-" + std::to_string(::getpid());
  // O_TRUNC clears a leftover from an earlier process with the same id, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Takes the error number by value, because close and unlink may overwrite errno before the text
  // is made.
  auto fail = [&](int error) -> std::expected<std::filesystem::path, std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  };
  // 0600 whatever the umask was.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const std::string text = credentials_text(credentials);
  std::string_view left = text;
  // One write may accept only part of the text, so the loop drops what was taken and continues. An
  // interrupted call is repeated with the same remainder.
  while (!left.empty()) {
    const auto written = ::write(fd, left.data(), left.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data is flushed before the rename, so that a crash can't leave the final name on a file
  // whose contents were never stored.
  if (::fsync(fd) != 0) return fail(errno);
  // From here the descriptor must not be closed again, even after an error, so these paths unlink
  // by themselves instead of calling `fail`.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  return path;
}

std::string masked_key(std::string_view key) {
  // With eight bytes or fewer, the first and last four would reveal the whole key. A twelve-byte
  // "abcdefghijkl" becomes "abcd…ijkl".
  if (key.size() > 8) {
    return std::string(key.substr(0, 4)) + "\u2026" + std::string(key.substr(key.size() - 4));
  }
  return std::string(key.size(), '*');
}

AccountResult logout(std::ostream& out) {
  std::optional<std::filesystem::path> removed;
  if (const auto dir = state_dir()) {
    const auto path = *dir / kCredentialsFile;
    std::error_code ec;
    // Looks at the entry itself without following a link, so a dangling link still counts as
    // present; removal then deletes the link, not its target.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && std::filesystem::exists(status) && std::filesystem::remove(path, ec) && !ec) {
      removed = path;
    }
  }
  if (removed) {
    out << "Removed " << removed->string() << "\n\n"
        << "Any API key this machine used still exists \u2014 revoke it under API Keys if the "
           "machine is gone for good.\n";
  } else {
    out << "Nothing to forget \u2014 this machine is not connected.\n";
  }
  return {};
}

AccountResult show_whoami(std::ostream& out) {
  const auto credentials = read_credentials();
  if (!credentials) {
    return std::unexpected(
        "not connected \u2014 run `corvane login`, or pass --api-key / set CORVANE_API_KEY");
  }
  out << "Organization: "
      << credentials->organization_name.value_or(credentials->organization_uuid) << "\n"
      << "Org UUID:     " << credentials->organization_uuid << "\n"
      << "API key:      " << masked_key(credentials->api_key) << "\n";
  if (const auto dir = state_dir()) {
    out << "Credentials:  " << (*dir / kCredentialsFile).string() << "\n";
  }
  return {};
}

// Does nothing on success. `_Exit` runs no destructors or exit handlers and need not flush stdio,
// hence the explicit flushes around the message.
void exit_on_error(const AccountResult& result) {
  if (result) return;
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", result.error().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

bool open_in_browser(std::string_view link) {
  // Only web links go to the opener: anything else (file:, javascript:, a word that starts with
  // "-") could make it run or open something local.
  if (!link.starts_with("https://")) return false;
  // The argument vector needs a terminated string, which a string_view doesn't guarantee.
  const std::string target(link);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The opener's own output is discarded so that it doesn't mix with this program's.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  // The program is looked up in PATH and started without a shell, so the link arrives as a single
  // argument. Success means it was started, not that a page opened.
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Reap it in the background so that it does not linger as a zombie; its status is not used.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

std::optional<std::string> json_text_field(const boost::json::value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto* member = value.get_object().if_contains(key);
  if (member == nullptr || !member->is_string() || member->get_string().empty()) {
    return std::nullopt;
  }
  return std::string(member->get_string());
}

std::optional<std::uint64_t> json_u64_field(const boost::json::value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto* member = value.get_object().if_contains(key);
  if (member == nullptr) return std::nullopt;
  // Boost's parser stores integers that fit as int64 and uses uint64 only for larger ones, so both
  // kinds are checked. A floating-point member such as 5.0 gives nothing.
  if (member->is_uint64()) return member->get_uint64();
  if (member->is_int64()) {
    const auto number = member->get_int64();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (member->is_string()) {
    return env::parse_plain_u64(member->get_string());
  }
  return std::nullopt;
}

}  // namespace corvane::program
