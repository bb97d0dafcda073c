/*
 * Loads reusable modules from YAML files into a registry and puts their content in place of the
 * references to them. Each file's `spec` is checked, written back to YAML text and stored under
 * the file's stem; resolve_modules parses that text again at each reference and resolves what it
 * contains before inserting it. load_modules publishes the registry for the whole process, so it
 * has to run before a caller of process_module_registry can find modules. A second resolve_modules
 * does the same in place on JSON, with a map in the registry's stead.
 */
#include "loading/modules.hpp"

#include <mutex>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "config/reading/error.hpp"
#include "config/yaml/tree.hpp"
#include "config/yaml/writer.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "loading/collect_files.hpp"
#include "core/file_text.hpp"

namespace corvane::loading {

namespace {

constexpr std::string_view kModulesTarget = "corvane_configs::modules";
constexpr std::string_view kArgumentsTarget = "corvane_agent::arguments";
constexpr std::string_view kPrefix = "a|module::";
constexpr std::string_view kTooDeep =
    "module resolve: nesting too deep (cycle in module references?)";

// Guards only the pointer below. The registry it points to has its own lock for its content.
std::shared_mutex process_mutex;
std::shared_ptr<const ModuleRegistry> process_registry;

// Each dereference relies on the kind just tested. A tagged value would be reported as a map by
// the default case, so callers strip the tag with untagged() first.
config::Unexpected found_kind(const yaml::Value& v) {
  using K = yaml::Value::Kind;
  switch (v.kind()) {
    case K::Null: return config::Unexpected::unit();
    case K::Bool: return config::Unexpected::boolean(*v.if_bool());
    case K::Int: return config::Unexpected::signed_int(*v.if_int());
    case K::UInt: return config::Unexpected::unsigned_int(*v.if_uint());
    case K::Float: return config::Unexpected::floating(*v.if_float());
    case K::String: return config::Unexpected::str(*v.if_string());
    case K::Sequence: return config::Unexpected::seq();
    default: return config::Unexpected::map();
  }
}

// Reads the `type` and `spec` of a module document; the reader's message on failure.
std::expected<std::pair<std::string, yaml::Value>, std::string> read_module_file(
    std::string_view text) {
  auto tree = yaml::parse(text);
  if (!tree && tree.error().no_document) {
    tree = yaml::Value();  // a file without a document reads as an empty mapping
  }
  if (!tree) return std::unexpected(tree.error().text());
  const yaml::Value& root = tree->untagged();
  const yaml::Mapping empty;
  // A null document counts as a mapping without keys, so an empty file fails with the missing
  // field `type` and not as a wrong type.
  const yaml::Mapping* mapping = root.is_null() ? &empty : root.if_mapping();
  if (!mapping) {
    return std::unexpected(config::invalid_type(found_kind(root), "struct ModuleFile").message);
  }
  const yaml::Value* type = mapping->find("type");
  if (!type) return std::unexpected(config::missing_field("type").message);
  const yaml::Value& type_value = type->untagged();
  if (!type_value.is_string()) {
    return std::unexpected(config::invalid_type(found_kind(type_value), "a string").message);
  }
  const yaml::Value* spec = mapping->find("spec");
  if (!spec) return std::unexpected(config::missing_field("spec").message);
  // The tree ends with this function, so both parts are returned as copies. `spec` keeps its own
  // tag, if it has one, while `type` was read through its tag.
  return std::pair{*type_value.if_string(), *spec};
}

}  // namespace

bool ModuleRegistry::contains(std::string_view handle) const {
  std::shared_lock lock(mutex_);
  return modules_.contains(std::string(handle));
}

bool ModuleRegistry::insert(std::string handle, ModuleRecord record) {
  std::unique_lock lock(mutex_);
  // try_emplace leaves the record already stored untouched, and test and insertion happen under
  // one exclusive lock, so of two threads adding the same handle one gets false.
  return modules_.try_emplace(std::move(handle), std::move(record)).second;
}

std::optional<ModuleRecord> ModuleRegistry::find(std::string_view handle) const {
  std::shared_lock lock(mutex_);
  auto it = modules_.find(std::string(handle));
  if (it == modules_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

std::size_t ModuleRegistry::size() const {
  std::shared_lock lock(mutex_);
  return modules_.size();
}

std::shared_ptr<const ModuleRegistry> process_module_registry() {
  std::shared_lock lock(process_mutex);
  // The caller's shared pointer keeps this registry alive even if load_modules installs another
  // one meanwhile.
  return process_registry;
}

// Stops at the first failure; modules inserted before it remain in `registry`.
std::expected<std::size_t, std::string> load_modules_into(const std::filesystem::path& config_dir,
                                                          ModuleRegistry& registry) {
  const auto dir = config_dir / "modules";
  std::error_code ec;
  // The overload with an error code doesn't throw: a path that can't be examined counts as no
  // directory and loads nothing.
  if (!std::filesystem::is_directory(dir, ec)) return 0;
  auto files = collect_yaml_files(dir);
  if (!files) {
    return std::unexpected(
        fmt::format("failed to scan modules dir {}: {}", dir.string(), files::os_error_text(files.error())));
  }
  std::size_t count = 0;
  for (const auto& path : *files) {
    auto text = files::read_file_text(path);
    if (!text) {
      return std::unexpected(fmt::format("failed to read module {}: {}", path.string(), text.error()));
    }
    auto module = read_module_file(*text);
    if (!module) {
      return std::unexpected(fmt::format("invalid module {} (expected `type:` + `spec:`): {}",
                                         path.string(), module.error()));
    }
    // The handle is the file name without directory and extension, so `modules/db.yaml` gives
    // "db". Two files that share a stem therefore collide, whatever their extensions.
    const std::string handle = path.stem().string();
    if (handle.empty() || !text::is_valid_utf8(handle)) {
      return std::unexpected(fmt::format("module {}: unreadable filename", path.string()));
    }
    auto spec = yaml::to_yaml(module->second);
    if (!spec) {
      return std::unexpected(
          fmt::format("module '{}': failed to encode spec: {}", handle, spec.error().text()));
    }
    const auto duplicate = [&] {
      return fmt::format(
          "duplicate module handle '{}' (from {}) \u2014 handles must be unique across modules/",
          handle, path.string());
    };
    if (registry.contains(handle)) return std::unexpected(duplicate());
    // contains and insert take the lock separately, so the result of insert is checked as well: a
    // handle added between the two calls is still reported as a duplicate.
    if (!registry.insert(handle, ModuleRecord{std::move(module->first), std::move(*spec)})) {
      return std::unexpected(duplicate());
    }
    ++count;
    CORVANE_DEBUG(kModulesTarget, "loaded reusable module", {"module", std::string_view(handle)});
  }
  return count;
}

std::expected<std::size_t, std::string> load_modules(const std::filesystem::path& config_dir) {
  std::error_code ec;
  // Without a `modules` directory the process's registry is left as it was, which is null if none
  // was installed before.
  if (!std::filesystem::is_directory(config_dir / "modules", ec)) return 0;
  auto registry = std::make_shared<ModuleRegistry>();
  {
    // Created before the files are read, so modules loaded before a failure stay visible.
    std::unique_lock lock(process_mutex);
    // The lock covers only the swap of the pointer, not the reading of files, so readers may see a
    // registry that is still filling. A repeated call starts again from an empty one.
    process_registry = registry;
  }
  auto loaded = load_modules_into(config_dir, *registry);
  if (loaded && *loaded > 0) {
    CORVANE_INFO(kArgumentsTarget, "loaded reusable modules",
                 {"modules", static_cast<std::uint64_t>(*loaded)});
  }
  return loaded;
}

std::optional<std::string_view> module_reference(std::string_view text) {
  // The shortest match is "a|module::|" with 11 characters, whose handle is empty but present,
  // unlike nullopt. "a|module::db|" has 13 and yields 13 - 10 - 1 = 2 characters, "db". The result
  // is a view into `text` and must not outlive it.
  if (text.size() < kPrefix.size() + 1 || !text.starts_with(kPrefix) || !text.ends_with('|')) {
    return std::nullopt;
  }
  return text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
}

std::expected<yaml::Value, std::string> resolve_modules(const yaml::Value& value,
                                                        const ModuleRegistry* registry, int depth,
                                                        bool& replaced) {
  // Depth counts the modules entered, not the levels of sequences and mappings. Starting from 0,
  // the content of an eighth nested module is walked at depth 8, while that of a ninth reaches 9
  // and fails.
  if (depth >= kMaxModuleDepth) return std::unexpected(std::string(kTooDeep));
  switch (value.kind()) {
    case yaml::Value::Kind::String: {
      const auto handle = module_reference(*value.if_string());
      if (!handle) return value;
      // A null registry gives the same unknown-handle failure as a registry without the module.
      auto module = registry ? registry->find(*handle) : std::nullopt;
      if (!module) {
        return std::unexpected(fmt::format("module resolve: unknown module handle '{}'", *handle));
      }
      auto tree = yaml::parse(module->spec);
      if (!tree) {
        return std::unexpected(
            fmt::format("module '{}': spec parse failed: {}", *handle, tree.error().text()));
      }
      auto resolved = resolve_modules(*tree, registry, depth + 1, replaced);
      if (!resolved) return resolved;
      // Set once a reference has resolved and never cleared here, so the caller has to start it at
      // false. It may already be true when a later element fails.
      replaced = true;
      return resolved;
    }
    case yaml::Value::Kind::Sequence: {
      yaml::Sequence out;
      for (const auto& element : *value.if_sequence()) {
        auto resolved = resolve_modules(element, registry, depth, replaced);
        if (!resolved) return resolved;
        out.push_back(std::move(*resolved));
      }
      return yaml::Value(std::move(out));
    }
    case yaml::Value::Kind::Mapping: {
      yaml::Mapping out;
      for (const auto& entry : *value.if_mapping()) {
        auto resolved = resolve_modules(entry.value, registry, depth, replaced);
        if (!resolved) return resolved;
        // Keys are copied as they are; only values can be references.
        out.push_back(entry.key, std::move(*resolved));
      }
      return yaml::Value(std::move(out));
    }
    case yaml::Value::Kind::Tagged: {
      const auto& tagged = *value.if_tagged();
      auto resolved = resolve_modules(tagged.value(), registry, depth, replaced);
      if (!resolved) return resolved;
      // The tag stays around the resolved content, so a tagged reference becomes the module's
      // content under that same tag.
      return yaml::Value(yaml::Tagged(tagged.tag(), std::move(*resolved)));
    }
    default:
      return value;
  }
}

// Works in place, so after a failure the elements and members visited earlier may already be
// replaced.
std::expected<void, std::string> resolve_modules(boost::json::value& value,
                                                 const JsonModuleMap& modules, int depth) {
  if (depth >= kMaxModuleDepth) return std::unexpected(std::string(kTooDeep));
  if (auto* text = value.if_string()) {
    const auto handle = module_reference(std::string_view(*text));
    if (!handle) return {};
    auto it = modules.find(std::string(*handle));
    if (it == modules.end()) {
      return std::unexpected(fmt::format("unknown module handle '{}'", *handle));
    }
    // The map is const and may serve further references, so a copy is resolved. It replaces
    // `value` only on success, and last, because `handle` is a view into the string that the
    // assignment destroys.
    boost::json::value content = it->second;
    if (auto resolved = resolve_modules(content, modules, depth + 1); !resolved) return resolved;
    value = std::move(content);
    return {};
  }
  if (auto* array = value.if_array()) {
    for (auto& element : *array) {
      if (auto resolved = resolve_modules(element, modules, depth); !resolved) return resolved;
    }
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) {
      if (auto resolved = resolve_modules(member.value(), modules, depth); !resolved) {
        return resolved;
      }
    }
  }
  return {};
}

}  // namespace corvane::loading
