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

#include "config/model/record.hpp"
#include "core/system_info.hpp"

namespace corvane::program {

// A completed login as stored in credentials.json: an object or a four-element array; unknown
// members are skipped, a repeated one is refused, a missing `created_at` reads 0.
#define CREDENTIALS_FIELDS(F)                                                                      \
  F(std::string, api_key, .doc("The API key issued to this machine"))                              \
  F(std::string, organization_uuid, .doc("The key's organization"))                                \
  F(std::optional<std::string>, organization_name, .doc("The organization's display name"))        \
  F(std::uint64_t, created_at, .default_value(std::uint64_t{0}).doc("When the login stored it"))
struct Credentials {
  CORVANE_RECORD_FIELDS(CREDENTIALS_FIELDS)
  bool operator==(const Credentials&) const = default;
};

// The record read from a credentials file's text; nothing when it is no usable record (an
// empty key included).
std::optional<Credentials> parse_credentials(std::string_view text);

// The file's text: two-space indentation, `organization_name` null when absent, no final newline.
std::string credentials_text(const Credentials& credentials);

// Writes credentials.json in the state directory (created 0700 with its parents) through a
// temporary file opened 0600 and renamed over it; returns the file's path. Errors: "no state
// directory: set CORVANE_STATE_DIR or HOME" or the system's text.
std::expected<std::filesystem::path, std::string> save_credentials(const Credentials& credentials);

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
