#pragma once
// Reading a whole file as UTF-8 text, writing a new file whole, and files in memory only.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::files {

// The file's text, or the system's error text ("No such file or directory (os error 2)"); a file
// that is not UTF-8 fails with "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// A system error as messages write it: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int code);

// The file's bytes as they are, or the system's error text.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// Creates `path`, which must not exist yet (not even as a link), with `mode` (before the umask)
// and writes all of `bytes` to it; or the system's error text. A failed write removes the file.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes, unsigned mode);

// A file in memory only (no name in any directory, so nothing is left of it however the process
// ends) holding `bytes`: its descriptor, close-on-exec and the caller's to close, or the system's
// error text. `name` shows in /proc only.
std::expected<int, std::string> memory_file(const char* name, std::string_view bytes);

// The path at which this process opens the file of its descriptor `fd` afresh, for a library
// that takes a path: "/proc/self/fd/<fd>".
std::string descriptor_path(int fd);

}  // namespace corvane::files
