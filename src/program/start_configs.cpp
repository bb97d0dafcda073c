#include "program/start_configs.hpp"

#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fail.hpp"
#include "core/io_lanes.hpp"
#include "core/join_all.hpp"
#include "loading/collect_files.hpp"
#include "loading/config_registry.hpp"
#include "core/file_text.hpp"
#include "loading/load_config.hpp"
#include "loading/modules.hpp"
#include "program/arguments.hpp"

namespace corvane::program {

namespace {

namespace asio = boost::asio;
using loading::ConfigOrigin;

constexpr std::string_view kFixInPlace =
    "this file reads as a configuration (`name` or `interfaces` at its top), so the mistake the "
    "next line names is in it: fix it there, since moving the file out would only hide it";

using Stored = std::expected<std::shared_ptr<const loading::ConfigStore>, std::string>;

// One file read and parsed: its registry entry, or the message that stops the start-up.
boost::asio::awaitable<Stored> read_store(std::filesystem::path path, ConfigOrigin from) {
  auto load = loading::load_config(path, loading::process_loader_options());
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(path.string() + ": " + loaded.error());
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) co_return std::unexpected(path.string() + ": " + files::os_error_text(ec));
  auto store = loading::file_store(loaded->config, from, path, modified, loaded->http);
  store.text_digest = loaded->text_digest;
  co_return std::make_shared<const loading::ConfigStore>(std::move(store));
}

// Loads one file into the registry; every failure stops the start-up through `stop`.
template <class Stop>
boost::asio::awaitable<void> load_into_registry(const std::filesystem::path& path, ConfigOrigin from,
                                                Stop stop) {
  auto read = read_store(path, from);
  auto stored = co_await std::move(read);
  if (!stored) stop(stored.error());
  loading::config_registry().insert_if_absent(path, std::move(*stored));
}

// read_store on the next lane of the runtime.
boost::asio::awaitable<Stored> read_store_on_next_lane(std::filesystem::path path) {
  auto executor = co_await asio::this_coro::executor;
  auto& lane = core::next_lane(asio::query(executor, asio::execution::context));
  auto reading = asio::co_spawn(lane, read_store(std::move(path), ConfigOrigin::Directory),
                                asio::use_awaitable);
  co_return co_await std::move(reading);
}

// The files of the directory are read and parsed side by side over the runtime's lanes, then
// enter the registry in their order; the first that fails, in that order, stops the start-up.
boost::asio::awaitable<void> load_directory(const std::vector<std::filesystem::path>& files) {
  std::vector<asio::awaitable<Stored>> reads;
  reads.reserve(files.size());
  for (const auto& file : files) reads.push_back(read_store_on_next_lane(file));
  auto executor = co_await asio::this_coro::executor;
  auto join = core::join_all<Stored>(executor, std::move(reads));
  auto joined = co_await std::move(join);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (joined.failures[i]) std::rethrow_exception(joined.failures[i]);
    auto& stored = joined.results[i];
    if (!stored) {
      // Moving a file out helps with a file that is no configuration; one that reads as a
      // configuration is told after that reminder that its mistake is to be fixed in it.
      fail_config_file(stored.error(),
                       loading::looks_like_config_file(files[i]) ? kFixInPlace : std::string_view());
    }
    loading::config_registry().insert_if_absent(files[i], std::move(*stored));
  }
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
    co_await load_directory(*files);
  }
  co_return loading::config_registry().size();
}

}  // namespace corvane::program
