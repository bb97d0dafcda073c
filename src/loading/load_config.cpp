#include "loading/load_config.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "config/yaml/tree.hpp"
#include "config/yaml/writer.hpp"
#include "core/log.hpp"
#include "config/types/config_tests.hpp"
#include "core/file_text.hpp"
#include "loading/config_store.hpp"
#include "loading/lint.hpp"
#include "loading/load_messages.hpp"

namespace corvane::loading {

namespace {

constexpr std::string_view kTarget = "corvane_configs";

std::mutex seams_mutex;
GlobalsExpander installed_expander;
PlanCompiler installed_compiler;

using Result = std::expected<LoadedConfig, std::string>;

// The module step: the text with its whole-string module references replaced, or the text as read
// when none was.
std::expected<std::string, std::string> insert_modules(std::string text,
                                                       const ModuleRegistry* modules) {
  if (text.find("a|module::") == std::string::npos) return text;
  auto tree = yaml::parse(text);
  if (!tree) {
    return std::unexpected("module resolve: failed to parse config: " +
                           redact_values(tree.error().text()));
  }
  bool replaced = false;
  auto resolved = resolve_modules(*tree, modules, 0, replaced);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!replaced) return text;
  auto written = yaml::to_yaml(*resolved);
  if (!written) {
    return std::unexpected("module resolve: failed to reserialize config: " +
                           redact_values(written.error().text()));
  }
  return std::move(*written);
}

void log_fastpath(const config::IntegrationConfig& config) {
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  for (const auto& [name, interface] : config.interfaces) {
    if (interface->compiled) {
      CORVANE_DEBUG(kTarget, "fastpath: ELIGIBLE", {"config", std::string_view(config.name)},
                    {"interface", std::string_view(name)});
    } else if (interface->fastpath_skip_reason) {
      CORVANE_DEBUG(kTarget, "fastpath: SKIP", {"config", std::string_view(config.name)},
                    {"interface", std::string_view(name)},
                    {"reason", std::string_view(*interface->fastpath_skip_reason)});
    }
  }
}

}  // namespace

void install_globals_expander(GlobalsExpander expander) {
  std::lock_guard lock(seams_mutex);
  installed_expander = std::move(expander);
}

void install_plan_compiler(PlanCompiler compiler) {
  std::lock_guard lock(seams_mutex);
  installed_compiler = std::move(compiler);
}

LoaderOptions process_loader_options() {
  LoaderOptions options;
  options.modules = process_module_registry();
  std::lock_guard lock(seams_mutex);
  options.expand_globals = installed_expander;
  options.compile_plans = installed_compiler;
  return options;
}

namespace {

// Every `string "..."` of a message (a found text, with backslash escapes; see debug_quoted) with
// its text replaced.
std::string redact_strings(std::string_view message) {
  constexpr std::string_view kOpen = "string \"";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = message.find(kOpen, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kOpen.size();
    while (end < message.size() && message[end] != '"') end += message[end] == '\\' ? 2 : 1;
    if (end >= message.size()) break;
    out.append(message.substr(pos, at - pos));
    out += "string \"<redacted>\"";
    pos = end + 1;
  }
  out.append(message.substr(pos));
  return out;
}

// The word of "unknown variant `...`, expected ..." replaced: the word is written as found and
// may hold backticks, so it ends at the last "`, expected " or "`, there are no variants".
std::string redact_variants(std::string_view message) {
  constexpr std::string_view kOpen = "unknown variant `";
  const std::size_t at = message.find(kOpen);
  if (at == std::string_view::npos) return std::string(message);
  const std::size_t from = at + kOpen.size();
  std::size_t end = std::string_view::npos;
  for (std::string_view close : {"`, expected ", "`, there are no variants"}) {
    const std::size_t hit = message.rfind(close);
    if (hit != std::string_view::npos && hit >= from && (end == std::string_view::npos || hit > end)) {
      end = hit;
    }
  }
  if (end == std::string_view::npos) return std::string(message);
  std::string out(message.substr(0, from));
  out += "<redacted>";
  out.append(message.substr(end));
  return out;
}

}  // namespace

std::string redact_values(std::string_view message) {
  return redact_variants(redact_strings(message));
}

bool looks_like_config_file(const std::filesystem::path& path) {
  auto text = files::read_file_text(path);
  if (!text) return false;
  if (auto tree = yaml::parse(*text)) {
    const auto* top = tree->if_mapping();
    return top && (top->find("name") || top->find("interfaces"));
  }
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("name:") || line.starts_with("interfaces:")) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return false;
}

boost::asio::awaitable<Result> load_config(std::filesystem::path path, LoaderOptions options) {
  const std::string path_text = path.string();
  auto read = files::read_file_text(path);
  if (!read) {
    co_return std::unexpected(fmt::format("Failed to read config file {}: {}", path_text, read.error()));
  }
  const std::uint64_t digest = config_text_digest(*read);
  // Kept for the lint, which names lines of the file as its author sees it.
  const std::string file_text = log::enabled(log::Level::Warn, kTarget) ? *read : std::string();
  auto text = insert_modules(std::move(*read), options.modules.get());
  if (!text) co_return std::unexpected(std::move(text.error()));

  auto first = config::read_integration_config_yaml_with_path(*text);
  if (!first) {
    co_return std::unexpected(fmt::format(
        "Error in {} at path '{}': {}", path_text, first.error().path,
        shown_read_error(first.error().message, first.error().path, first.error().value, true)));
  }
  // The first reading stands when the expansion leaves the text as it was (no globals marker):
  // the same text read again gives the same configuration.
  std::optional<config::IntegrationConfig> reading;
  std::shared_ptr<config::IntegrationConfig> written;
  ExpandedText expanded;
  if (options.expand_globals) {
    written = std::make_shared<config::IntegrationConfig>(std::move(*first));
    const std::string original = *text;
    auto op = options.expand_globals(std::move(*text), written);
    auto result = co_await std::move(op);
    if (!result) co_return std::unexpected("Interpolation failed: " + result.error());
    expanded = std::move(*result);
    // Taken back only when nothing else kept it.
    if (expanded.text == original && written.use_count() == 1) reading = std::move(*written);
  } else {
    reading = std::move(*first);
  }
  if (!reading) {
    // The resolved text is read the way the file itself was read, so a file the first reading
    // accepts keeps loading (YAML 1.1 boolean words and plain numbers where text is expected are
    // only taken from the text form), and a failure names the place as the first reading does.
    auto second = config::read_integration_config_yaml_with_path(expanded.text);
    if (!second) {
      co_return std::unexpected(fmt::format(
          "Failed to parse interpolated config: Error in {} at path '{}': {}", path_text,
          second.error().path,
          shown_read_error(second.error().message, second.error().path, second.error().value,
                           false)));
    }
    reading = std::move(*second);
    // Its tests' failure texts name the markers whose values the pass put into them.
    config::note_substituted_values(*reading, *written, expanded.substituted);
  }
  config::IntegrationConfig config = std::move(*reading);
  if (options.compile_plans) options.compile_plans(config.interfaces);
  log_fastpath(config);

  if (log::enabled(log::Level::Warn, kTarget)) {
    for (const auto& finding : lint_config(config)) {
      CORVANE_WARN(kTarget, fmt::format("config lint: {}", finding.message),
                   {"config", std::string_view(config.name)}, {"file", std::string_view(path_text)});
    }
    // The markers as the file itself writes them, with the line each stands on.
    for (const auto& finding : lint_config_text(file_text)) {
      CORVANE_WARN(kTarget, fmt::format("config lint: {}", finding.message),
                   {"config", std::string_view(config.name)}, {"file", std::string_view(path_text)},
                   {"path", std::string_view(finding.path)}, {"line", finding.line});
    }
  }
  bool http = false;
  for (const auto& [name, interface] : config.interfaces) {
    if (interface->output == config::InterfaceOutput::Http) {
      http = true;
      break;
    }
  }
  co_return LoadedConfig{std::make_shared<const config::IntegrationConfig>(std::move(config)), http,
                         digest};
}

}  // namespace corvane::loading
