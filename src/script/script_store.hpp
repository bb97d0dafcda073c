#pragma once
// What the code action needs before it starts a script runtime worker: whether a script imports a
// module, the module store of its declared packages, where the worker executable is, the error
// when none is installed, and the environment the worker is given.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types/code_config.hpp"

namespace corvane::script {

// The worker's file name.
inline constexpr std::string_view kJsRuntimeFile = "corvane-runtime-js-deno";

// True when the source, outside strings and comments, calls `require` or `import` like a function
// or holds an import statement.
bool script_imports_module(std::string_view source);

// FNV-1a (64-bit) over "name@version;" of every package in name order, as 16 hex digits.
std::string store_key(const config::PackageVersions& dependencies);

// How the process's environment is read (a seam for tests).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

// The store directory for the packages, its `package.json` written once; or the error text.
// The default base, `corvane-script-stores` in the shared temporary directory, is made private
// (mode 0700) and refused when another user owns it or others may write to it.
std::expected<std::filesystem::path, std::string> prepare_script_store(
    const config::PackageVersions& dependencies, const EnvLookup& env = process_env);

// The worker executable: CORVANE__SCRIPT_RUNTIME_JS alone when set, else in CORVANE__RUNTIME_DIR,
// beside the running program, or on PATH.
std::optional<std::filesystem::path> locate_js_runtime(const EnvLookup& env = process_env);

std::string runtime_missing_message(std::string_view interface_name, std::string_view action_name);

// The worker's whole environment: the allow-listed variables of this process (search path, home,
// temporary directory, locale, proxies, npm registry settings) and CORVANE_SCRIPT_STORE. Database
// URLs, keys and decrypted settings stay behind.
std::vector<std::string> worker_environment(const std::filesystem::path& store);

}  // namespace corvane::script
