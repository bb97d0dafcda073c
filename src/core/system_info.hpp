#pragma once
// The host name of the process, fixed once at start-up and read by any part of the engine after.

#include <expected>
#include <filesystem>
#include <string>

namespace corvane {

// Computes the host name if nothing has computed it yet. Called once by the dispatcher at start-up
// so that the value is fixed from then on.
void init_system_info();

// The host name as the operating system reports it, or "unknown" when it cannot be read (or is not
// valid UTF-8). Computed on first use under a once-only guard; concurrent first users wait.
const std::string& host_name();

// The directory holding the running program file (/proc/self/exe); failures read "could not
// locate the running corvane binary: <error>" or "the running corvane binary has no parent
// directory".
std::expected<std::filesystem::path, std::string> current_binary_dir();

}  // namespace corvane
