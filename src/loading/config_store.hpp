#pragma once
// One loaded configuration as the process serves it: the shared configuration with where it came
// from and the trigger flags that the HTTP server, the scheduler and the MQTT system index by.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "config/types/integration_config.hpp"
#include "core/uuid.hpp"

namespace corvane::loading {

// Where a configuration came from: the --config file, a file of --config-dir, or the control
// plane.
enum class ConfigOrigin : std::uint8_t { SingleFile = 0, Directory = 1, Hosted = 2 };

struct ConfigStore {
  std::shared_ptr<const config::IntegrationConfig> config;
  ConfigOrigin from = ConfigOrigin::SingleFile;
  std::optional<std::filesystem::path> path;
  std::optional<Uuid> uuid;  // absent for configurations loaded from files
  std::filesystem::file_time_type modified{};
  // The digest of the file's text as it was read (config_text_digest); 0 when not from a file.
  std::uint64_t text_digest = 0;
  bool http = false;      // an interface declares `output: http`
  bool mqtt = false;      // always false for files
  bool schedule = false;  // an interface has a `schedule`
};

// Whether any interface of the configuration has a schedule.
bool has_schedule(const config::IntegrationConfig& config);

// The digest by which a file's text is told from the text an entry was loaded from.
std::uint64_t config_text_digest(std::string_view text);

// The registry record of a configuration loaded from a file.
ConfigStore file_store(std::shared_ptr<const config::IntegrationConfig> config, ConfigOrigin from,
                       std::filesystem::path path, std::filesystem::file_time_type modified,
                       bool http);

}  // namespace corvane::loading
