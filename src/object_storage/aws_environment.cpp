#include "object_storage/aws_environment.hpp"

#include <cctype>
#include <cstdlib>

#include "core/file_text.hpp"
#include "core/unicode_text.hpp"

namespace corvane::object_storage {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_file(const std::string& path) {
  auto bytes = files::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string home_path(const EnvLookup& env, std::string_view rest) {
  auto home = env("HOME");
  return (home ? *home : std::string()) + std::string(rest);
}

// "~/" at the start stands for the home directory.
std::string expand_home(const EnvLookup& env, std::string path) {
  if (path.starts_with("~/")) return home_path(env, path.substr(1));
  return path;
}

const AwsProfile kEmpty;

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> env_value(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

const AwsProfile& AwsSharedFiles::profile() const {
  const auto* found = find(selected);
  return found ? *found : kEmpty;
}

const AwsProfile* AwsSharedFiles::find(std::string_view name) const {
  auto it = profiles.find(std::string(name));
  return it == profiles.end() ? nullptr : &it->second;
}

std::optional<std::string> AwsSharedFiles::get(std::string_view key) const {
  const auto& p = profile();
  auto it = p.find(std::string(key));
  if (it == p.end()) return std::nullopt;
  return it->second;
}

void parse_aws_profile_text(std::string_view text, bool config_file,
                            std::map<std::string, AwsProfile>& into) {
  AwsProfile* current = nullptr;
  std::map<std::string, AwsProfile> local;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      current = nullptr;
      const auto close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view name = trim(line.substr(1, close - 1));
      if (config_file) {
        if (name.starts_with("profile ") || name.starts_with("profile\t")) {
          name = trim(name.substr(8));
        } else if (name != "default") {
          continue;  // sso-session, services and other sections
        }
      }
      if (!name.empty()) current = &local[std::string(name)];
      continue;
    }
    // Indented lines continue a property with sub-properties; they are not read here.
    if (std::isspace(static_cast<unsigned char>(raw.front()))) continue;
    if (current == nullptr) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // A comment may follow a value after white space.
    for (std::size_t i = 1; i < value.size(); ++i) {
      if ((value[i] == '#' || value[i] == ';') &&
          std::isspace(static_cast<unsigned char>(value[i - 1]))) {
        value = trim(value.substr(0, i));
        break;
      }
    }
    (*current)[text::ascii_lower(trim(line.substr(0, eq)))] = std::string(value);
  }
  for (auto& [name, properties] : local) {
    auto& target = into[name];
    for (auto& [key, value] : properties) target[key] = std::move(value);
  }
}

AwsSharedFiles read_aws_shared_files(const EnvLookup& env) {
  AwsSharedFiles files;
  auto set = [&](const char* variable) { return env_value(env, variable); };
  if (auto p = set("AWS_PROFILE")) {
    files.selected = *p;
  } else if (auto d = set("AWS_DEFAULT_PROFILE")) {
    files.selected = *d;
  }
  const auto config_path = set("AWS_CONFIG_FILE");
  const auto credentials_path = set("AWS_SHARED_CREDENTIALS_FILE");
  if (auto text = read_file(config_path ? expand_home(env, *config_path)
                                        : home_path(env, "/.aws/config"))) {
    parse_aws_profile_text(*text, true, files.profiles);
  }
  // Read second: its properties replace those of the config file.
  if (auto text = read_file(credentials_path ? expand_home(env, *credentials_path)
                                             : home_path(env, "/.aws/credentials"))) {
    parse_aws_profile_text(*text, false, files.profiles);
  }
  return files;
}

bool aws_flag(const std::optional<std::string>& value) {
  return value && text::equals_ascii_nocase(trim(*value), "true");
}

std::optional<std::string> aws_setting(const EnvLookup& env, const AwsSharedFiles& files,
                                       std::string_view variable, std::string_view property) {
  if (auto v = env_value(env, variable)) return v;
  return files.get(property);
}

}  // namespace corvane::object_storage
