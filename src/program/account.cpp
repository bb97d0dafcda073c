#include "program/account.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/env_settings.hpp"
#include "program/environment.hpp"

extern char** environ;

namespace corvane::program {

namespace {

constexpr std::string_view kCredentialsFile = "credentials.json";

std::optional<std::string> string_member(const boost::json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

}  // namespace

std::optional<std::filesystem::path> state_dir() {
  if (auto dir = environment_value("CORVANE_STATE_DIR")) return std::filesystem::path(*dir);
  if (auto home = environment_value("HOME")) return std::filesystem::path(*home) / ".corvane";
  return std::nullopt;
}

std::optional<Credentials> read_credentials() {
  const auto dir = state_dir();
  if (!dir) return std::nullopt;
  std::ifstream file(*dir / kCredentialsFile, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& object = value.get_object();
  auto api_key = string_member(object, "api_key");
  auto organization_uuid = string_member(object, "organization_uuid");
  if (!api_key || !organization_uuid || !object.contains("created_at")) return std::nullopt;
  Credentials credentials{std::move(*api_key), std::move(*organization_uuid), std::nullopt};
  if (const auto* name = object.if_contains("organization_name"); name && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    credentials.organization_name = std::string(name->get_string());
  }
  return credentials;
}

std::string masked_key(std::string_view key) {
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
  const std::string target(link);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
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
