#pragma once
// Reading a whole file as UTF-8 text, and writing a new file whole.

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

}  // namespace corvane::files
