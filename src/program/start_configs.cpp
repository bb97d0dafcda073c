#include "program/start_configs.hpp"

#include <filesystem>
#include <memory>

#include "core/fail.hpp"
#include "loading/collect_files.hpp"
#include "loading/config_registry.hpp"
#include "core/file_text.hpp"
#include "loading/load_config.hpp"
#include "loading/modules.hpp"
#include "program/arguments.hpp"

namespace corvane::program {

namespace {

using loading::ConfigOrigin;

// Loads one file into the registry; every failure stops the start-up through `stop`.
template <class Stop>
boost::asio::awaitable<void> load_into_registry(const std::filesystem::path& path, ConfigOrigin from,
                                                Stop stop) {
  auto load = loading::load_config(path, loading::process_loader_options());
  auto loaded = co_await std::move(load);
  if (!loaded) stop(path.string() + ": " + loaded.error());
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) stop(path.string() + ": " + files::os_error_text(ec));
  auto entry = std::make_shared<const loading::ConfigStore>(
      loading::file_store(loaded->config, from, path, modified, loaded->http));
  loading::config_registry().insert_if_absent(path, std::move(entry));
}

}  // namespace

boost::asio::awaitable<std::size_t> load_start_configurations(const Arguments& arguments) {
  if (arguments.config) {
    const auto& path = *arguments.config;
    const std::string text = path.string();
    if (!loading::has_config_extension(text)) {
      fail_start("config " + text + " does not end with a valid extension: yml, yaml");
    }
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(path, ec)) fail_start(text + " does not exist");
    co_await load_into_registry(path, ConfigOrigin::SingleFile,
                                [](const std::string& message) { fail_start(message); });
  }
  if (arguments.config_dir) {
    const auto& dir = *arguments.config_dir;
    const std::string text = dir.string();
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (ec || !std::filesystem::exists(status)) fail_start("config-dir " + text + " does not exist");
    if (!std::filesystem::is_directory(status)) {
      fail_start("config-dir " + text + " should not be a file");
    }
    if (auto modules = loading::load_modules(dir); !modules) {
      fail_start("modules load failed: " + modules.error());
    }
    auto files = loading::collect_config_files(dir);
    if (!files) fail_start("config-dir " + text + ": " + files::os_error_text(files.error()));
    for (const auto& file : *files) {
      co_await load_into_registry(file, ConfigOrigin::Directory,
                                  [](const std::string& message) { fail_config_file(message); });
    }
  }
  co_return loading::config_registry().size();
}

}  // namespace corvane::program
