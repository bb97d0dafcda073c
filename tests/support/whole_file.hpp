#pragma once
// A file's whole text, for tests that read what a process wrote or what /proc says of it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane::testing {

// The file's bytes; empty when it cannot be opened. A file of /proc whose process ends while it
// is read fails the read (ESRCH), which the stream's buffer reports by throwing whatever its
// exception mask: what was read is the text.
inline std::string whole_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
  }
  return text;
}

}  // namespace corvane::testing
