#pragma once
// `corvane runtime install`: downloads a script runtime worker from the server named by
// CORVANE_DOWNLOAD_URL, checks its SHA-256 against the published checksum file and that file's
// Ed25519 signature against the publisher key of CORVANE_DOWNLOAD_PUBLIC_KEY, and installs it
// beside the program (or in --dir) by an atomic rename. There is no built-in server or key.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "script/script_store.hpp"

namespace corvane::script {

struct InstallRequest {
  std::string runtime = "js-deno";
  std::optional<std::string> version;
  std::optional<std::filesystem::path> dir;
  bool force = false;
};

// What the command reads of its surroundings; tests replace the parts they need.
struct InstallContext {
  EnvLookup env = process_env;
  // PEM roots trusted instead of the platform's (tests with their own certificates).
  std::string roots_pem;
  std::function<std::expected<std::filesystem::path, std::string>()> binary_dir;
  std::ostream* out = nullptr;  // progress; standard output when null
};

// The platform pair and the worker's file name for a runtime.
inline constexpr std::string_view kRuntimeOs = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kRuntimeArch = "aarch64";
#else
inline constexpr std::string_view kRuntimeArch = "x86_64";
#endif

// Bounds of the three downloads.
inline constexpr std::size_t kVersionFileCap = 4 * 1024;
inline constexpr std::size_t kChecksumFileCap = 64 * 1024;
inline constexpr std::size_t kSignatureFileCap = 4 * 1024;
inline constexpr std::size_t kWorkerCap = 512 * 1024 * 1024;

boost::asio::awaitable<std::expected<void, std::string>> install_runtime(InstallRequest request,
                                                                         InstallContext context = {});

}  // namespace corvane::script
