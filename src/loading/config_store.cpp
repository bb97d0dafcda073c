/*
 * Builds store records for configuration files, and digests configuration text.
 */
#include "loading/config_store.hpp"

#include <functional>
#include <utility>

namespace corvane::loading {

bool has_schedule(const config::IntegrationConfig& config) {
  for (const auto& [name, interface] : config.interfaces) {
    if (interface && interface->schedule) return true;
  }
  return false;
}

std::uint64_t config_text_digest(std::string_view text) {
  // std::hash promises equal results only within one run, so the digest must not be kept across
  // runs.
  return std::hash<std::string_view>{}(text);
}

ConfigStore file_store(std::shared_ptr<const config::IntegrationConfig> config, ConfigOrigin from,
                       std::filesystem::path path, std::filesystem::file_time_type modified,
                       bool http) {
  ConfigStore store;
  // Must come before the move below, which empties `config`; a null config gives false.
  store.schedule = config && has_schedule(*config);
  store.config = std::move(config);
  store.from = from;
  store.path = std::move(path);
  store.modified = modified;
  store.http = http;
  return store;
}

}  // namespace corvane::loading
