/*
 * Reads and writes whole files through POSIX calls and turns a failed call into the system's text
 * with its number. read_file_text adds a UTF-8 check to read_file_bytes, while write_new_file and
 * memory_file share write_whole. Descriptors are closed before returning, except the one
 * memory_file hands to its caller on success.
 */
#include "core/file_text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/unicode_text.hpp"

namespace corvane::files {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string os_error_text(const std::error_code& error) {
  // In these categories the value is an errno that strerror can name; another category numbers its
  // errors its own way, so its own message is used.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

// Writes all of `bytes` to `fd`; 0, or the errno of the failed write.
int write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing reports no errno of its own; EIO stands in for it, so the loop
      // cannot spin forever.
      return n < 0 ? errno : EIO;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (const int code = write_whole(fd, bytes); code != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(os_error_text(code));
  }
  // Some file systems report a failed write only at close, so the file counts as written only once
  // this succeeds.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error_text(code));
  }
  return {};
}

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  if (text && !text::is_valid_utf8(*text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

std::expected<int, std::string> memory_file(const char* name, std::string_view bytes) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (const int code = write_whole(fd, bytes); code != 0) {
    ::close(fd);
    return std::unexpected(os_error_text(code));
  }
  // The file offset stands after the written bytes, so reading through this descriptor needs a
  // seek first; opening descriptor_path(fd) starts at offset 0 instead.
  return fd;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace corvane::files
