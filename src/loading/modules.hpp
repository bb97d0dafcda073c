#pragma once
// Reusable modules: YAML files under the configuration directory's `modules` sub-directory, each a
// mapping with `type` and `spec`, inserted wherever a string value is exactly "a|module::<handle>|".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/fwd.hpp>

#include "config/yaml/value.hpp"

namespace corvane::loading {

struct ModuleRecord {
  std::string type;
  std::string spec;  // the module's `spec` written out as YAML text
};

// Handle to module. Filled at start-up, then only read, from any thread.
class ModuleRegistry {
 public:
  bool contains(std::string_view handle) const;
  // Adds the module unless the handle is taken; false when it was.
  bool insert(std::string handle, ModuleRecord record);
  std::optional<ModuleRecord> find(std::string_view handle) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ModuleRecord> modules_;
};

// The process's module registry: null until load_modules created it.
std::shared_ptr<const ModuleRegistry> process_module_registry();

// Reads every module file below `<config_dir>/modules` into `registry`; the number loaded, or the
// first failure's message. A missing `modules` directory (or a file of that name) loads nothing.
std::expected<std::size_t, std::string> load_modules_into(const std::filesystem::path& config_dir,
                                                          ModuleRegistry& registry);

// Creates the process's module registry from the directory (when it has a `modules` directory),
// logging each module, then "loaded reusable modules" with the count when there were any.
std::expected<std::size_t, std::string> load_modules(const std::filesystem::path& config_dir);

// Nesting deeper than this many modules fails: a reference cycle ends here instead of looping.
inline constexpr int kMaxModuleDepth = 9;

// Replaces the module references in a parsed configuration, reading module content from the
// registry (null: no modules). Sets `replaced` whenever a reference was replaced.
std::expected<yaml::Value, std::string> resolve_modules(const yaml::Value& value,
                                                        const ModuleRegistry* registry, int depth,
                                                        bool& replaced);

// The same over a JSON document with the modules of one organization given as JSON values.
using JsonModuleMap = std::unordered_map<std::string, boost::json::value>;
std::expected<void, std::string> resolve_modules(boost::json::value& value,
                                                 const JsonModuleMap& modules, int depth);

// The handle of a whole-string module reference ("a|module::" + handle + "|"), or nothing.
std::optional<std::string_view> module_reference(std::string_view text);

}  // namespace corvane::loading
