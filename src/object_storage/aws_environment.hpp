#pragma once
// The standard AWS configuration sources as the default chains read them: the process
// environment and the shared `config` and `credentials` files of the selected profile. Read
// afresh on every call (nothing is cached between executions).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::object_storage {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_environment();

// A variable that is set and not empty.
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name);

// A profile's properties: names lower-cased, values trimmed. Properties of the credentials file
// win over those of the config file.
using AwsProfile = std::map<std::string, std::string>;

struct AwsSharedFiles {
  // Profile name -> properties; "[profile name]" sections of the config file and "[name]"
  // sections of the credentials file are both keyed by the bare name.
  std::map<std::string, AwsProfile> profiles;
  // The selected profile: AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default".
  std::string selected = "default";

  // The selected profile's properties (empty when it does not exist).
  const AwsProfile& profile() const;
  const AwsProfile* find(std::string_view name) const;
  // One property of the selected profile.
  std::optional<std::string> get(std::string_view key) const;
};

// Reads AWS_CONFIG_FILE (default ~/.aws/config) and AWS_SHARED_CREDENTIALS_FILE (default
// ~/.aws/credentials); a missing or unreadable file contributes nothing. Blocking file reads.
AwsSharedFiles read_aws_shared_files(const EnvLookup& env);

// Parses the text of one file into `into`; `config_file` expects "[profile name]" headers
// (besides "[default]"). Sub-property blocks (indented lines) and other sections are skipped.
void parse_aws_profile_text(std::string_view text, bool config_file,
                            std::map<std::string, AwsProfile>& into);

// A switch of the standard sources: "true" (any case) is on.
bool aws_flag(const std::optional<std::string>& value);

// One setting: the environment variable when set and not empty, else the profile property.
std::optional<std::string> aws_setting(const EnvLookup& env, const AwsSharedFiles& files,
                                       std::string_view variable, std::string_view property);

}  // namespace corvane::object_storage
