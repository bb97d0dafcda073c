#include "core/system_info.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include "core/unicode_text.hpp"

namespace corvane {
namespace {

std::string read_host_name() {
  // Linux host names are at most 64 bytes; the larger buffer and the forced terminator guard
  // against systems that truncate without one.
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
  buf.back() = '\0';
  std::string name(buf.data(), ::strnlen(buf.data(), buf.size()));
  if (!text::is_valid_utf8(name)) return "unknown";
  return name;
}

}  // namespace

const std::string& host_name() {
  static const std::string name = read_host_name();
  return name;
}

void init_system_info() { (void)host_name(); }

std::expected<std::filesystem::path, std::string> current_binary_dir() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("could not locate the running corvane binary: " + ec.message());
  if (!program.has_parent_path()) {
    return std::unexpected(std::string("the running corvane binary has no parent directory"));
  }
  return program.parent_path();
}

}  // namespace corvane
