#pragma once
// The local account commands (logout, whoami), the login state they read, and the small helpers
// the device-code login and the runtime installer share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/system_info.hpp"

namespace corvane::program {

// A completed login as stored in credentials.json.
struct Credentials {
  std::string api_key;
  std::string organization_uuid;
  std::optional<std::string> organization_name;
};

// CORVANE_STATE_DIR unchanged when set (valid UTF-8), else ".corvane" in HOME, else nothing.
std::optional<std::filesystem::path> state_dir();

// credentials.json in the state directory; nothing when there is no directory, no readable file,
// or its content is not a credentials record.
std::optional<Credentials> read_credentials();

// The display form of a key: first four bytes, "…", last four bytes; eight bytes or fewer: "*"
// per byte.
std::string masked_key(std::string_view key);

using AccountResult = std::expected<void, std::string>;

// Removes credentials.json from the state directory and says what was removed. Never fails.
AccountResult logout(std::ostream& out);

// Prints the stored organisation, masked key and credentials path.
AccountResult show_whoami(std::ostream& out);

// On an error writes "Error: <text>\n" to standard error and ends the process with status 1.
void exit_on_error(const AccountResult& result);

// Opens an https: link in the desktop's browser without waiting for it; other links are refused.
bool open_in_browser(std::string_view link);

// A non-empty string member of an object.
std::optional<std::string> json_text_field(const boost::json::value& value, std::string_view key);

// A non-negative integer member, or a string member holding a plain decimal with an optional "+".
std::optional<std::uint64_t> json_u64_field(const boost::json::value& value, std::string_view key);

// The directory holding the running program file.
using corvane::current_binary_dir;

}  // namespace corvane::program
