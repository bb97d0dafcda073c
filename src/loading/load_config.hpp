#pragma once
// Loading one configuration file: modules inserted, configuration-wide markers substituted, the
// result read, execution plans compiled and the configuration linted.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/types/integration_config.hpp"
#include "loading/modules.hpp"

namespace corvane::loading {

// A configuration's text with its configuration-wide markers substituted, and the values that
// took their places, each beside its marker (config::note_substituted_values).
struct ExpandedText {
  std::string text;
  std::vector<config::HiddenValue> substituted;
};

// Substitutes the configuration-wide markers of a configuration's text, given the configuration
// read from that text; the new text or the failure's message.
using GlobalsExpander =
    std::function<boost::asio::awaitable<std::expected<ExpandedText, std::string>>(
        std::string text, std::shared_ptr<const config::IntegrationConfig> config)>;

// Attaches every interface's execution plan (or the reason it has none) before the configuration
// is shared.
using PlanCompiler = std::function<void(config::InterfaceMap& interfaces)>;

struct LoaderOptions {
  // Module content; null resolves every reference against no modules.
  std::shared_ptr<const ModuleRegistry> modules;
  // Empty: the text is used as it is.
  GlobalsExpander expand_globals;
  // Empty: interfaces get neither plan nor reason.
  PlanCompiler compile_plans;
};

// Installs the process's marker substitution and plan compiler; the loads of start-up and of the
// directory watcher use them from then on.
void install_globals_expander(GlobalsExpander expander);
void install_plan_compiler(PlanCompiler compiler);

// The options of the process: its module registry and the installed seams.
LoaderOptions process_loader_options();

struct LoadedConfig {
  std::shared_ptr<const config::IntegrationConfig> config;
  bool http = false;  // an interface declares `output: http`
  std::uint64_t text_digest = 0;  // of the file's text as read (config_text_digest)
};

// Loads the file. A failure is one message (shown_read_error): of the file's values it quotes
// only those written in the file under a key that carries no secret.
boost::asio::awaitable<std::expected<LoadedConfig, std::string>> load_config(
    std::filesystem::path path, LoaderOptions options);

// Whether the file reads as a configuration, even one that does not load: a YAML mapping with
// `name` or `interfaces` at its top, or, when it is no YAML, a line that starts with one of them.
bool looks_like_config_file(const std::filesystem::path& path);

// A reader's message with every quoted string value and the word of an unknown variant replaced
// by "<redacted>": configuration texts carry passwords and keys, and substituted ones carry the
// environment's secrets.
std::string redact_values(std::string_view message);

}  // namespace corvane::loading
