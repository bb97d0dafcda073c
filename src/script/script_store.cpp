/*
 * Works out whether a script needs the external JavaScript worker and gathers what starting it
 * takes. A scan of the source looks for module use. A package list is hashed into a directory
 * name, and the package.json written there is reused by later calls with the same list. Other
 * functions find the worker executable, word the error for its absence and filter the environment
 * handed to it. Path settings are read through the EnvLookup argument, while the filter walks
 * environ directly.
 */
#include "script/script_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "core/file_text.hpp"
#include "core/json_write.hpp"
#include "core/system_info.hpp"

extern char** environ;

namespace corvane::script {

namespace {

// The dot counts as part of a word so that a member call such as `loader.require(x)` is not taken
// for the global function: in_word is still true when `require` begins.
bool word_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '.';
}

bool call_follows(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n')) ++at;
  return at < s.size() && s[at] == '(';
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::filesystem::path system_temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

// The shared default base: made private when missing, refused when someone else could plant a
// manifest or modules in it.
std::expected<void, std::string> check_private_base(const std::filesystem::path& base) {
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(files::os_error_text(errno));
  struct stat st{};
  // lstat, not stat: a symbolic link at this name is judged as a link and refused, even when it
  // points to a directory.
  if (::lstat(base.c_str(), &st) != 0) return std::unexpected(files::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} is not a directory", base.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to another user", base.string()));
  }
  // Only the write bits of group and others matter here: 0755 passes, 0775 is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return std::unexpected(fmt::format("{} may be written by other users", base.string()));
  }
  return {};
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise. A variable set to nothing
  // yields an empty string, not nullopt, so callers treat it as set.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Walks the text once without parsing it. in_word tells whether the previous character belongs to
// a word, so a keyword is recognised only at a word's start: `myimport x` does not match.
bool script_imports_module(std::string_view s) {
  bool in_word = false;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      ++i;
      while (i < n && s[i] != c) i += s[i] == '\\' ? 2 : 1;
      // A string left open, or one ending in a backslash, leaves i at or beyond n; the clamp
      // brings it back into range.
      i = std::min(i + 1, n);
      in_word = true;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      in_word = false;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      const auto end = s.find('\n', i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      in_word = false;
      continue;
    }
    if (!in_word) {
      const std::string_view rest = s.substr(i);
      if (rest.starts_with("require") && call_follows(s, i + 7)) return true;
      if (rest.starts_with("import")) {
        if (call_follows(s, i + 6)) return true;
        if (i + 6 < n && (s[i + 6] == ' ' || s[i + 6] == '\t' || s[i + 6] == '\n')) return true;
      }
    }
    in_word = word_char(static_cast<unsigned char>(c));
    ++i;
  }
  return false;
}

// The separators keep different lists apart before hashing: a at version bc feeds `a@bc;`, ab at
// version c feeds `ab@c;`. An empty list feeds nothing and gives the starting value,
// cbf29ce484222325.
std::string store_key(const config::PackageVersions& dependencies) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto feed = [&](std::string_view bytes) {
    for (unsigned char b : bytes) {
      hash ^= b;
      hash *= 0x100000001b3ULL;
    }
  };
  for (const auto& [name, version] : dependencies) {
    feed(name);
    feed("@");
    feed(version);
    feed(";");
  }
  return fmt::format("{:016x}", hash);
}

std::expected<std::filesystem::path, std::string> prepare_script_store(
    const config::PackageVersions& dependencies, const EnvLookup& env) {
  std::filesystem::path base;
  bool shared_default = false;
  if (auto store = env("CORVANE_SCRIPT_STORE")) {
    base = *store;
  } else if (auto runtime_dir = env("CORVANE__RUNTIME_DIR")) {
    base = std::filesystem::path(*runtime_dir) / "stores";
  } else {
    base = system_temp_dir() / "corvane-script-stores";
    shared_default = true;
  }
  const std::filesystem::path dir = base / store_key(dependencies);
  const std::filesystem::path manifest = dir / "package.json";
  // A base named by either variable is taken as given; only the shared default is checked. The
  // check must precede the manifest lookup, because an existing manifest is accepted without being
  // read.
  if (shared_default) {
    if (auto safe = check_private_base(base); !safe) {
      return std::unexpected(
          fmt::format("could not prepare the module store at {}: {}", dir.string(), safe.error()));
    }
  }
  if (is_file(manifest)) return dir;

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("could not prepare the module store at {}: {}", dir.string(),
                    files::os_error_text(ec)));
  }
  std::string text = "{\n  \"name\": \"corvane-scripts\",\n  \"private\": true,\n  \"dependencies\": {";
  bool first = true;
  for (const auto& [name, version] : dependencies) {
    text += first ? "\n    " : ",\n    ";
    json::append_quoted(text, name);
    text += ": ";
    json::append_quoted(text, version);
    first = false;
  }
  text += first ? "}\n}" : "\n  }\n}";
  // A name of its own per write: executions preparing the same store at once never share a file.
  static std::atomic<std::uint64_t> writes{0};
  const std::filesystem::path temporary =
      dir / fmt::format("package.json.tmp-{}-{}", ::getpid(), writes.fetch_add(1));
  if (auto written = files::write_new_file(temporary, text, 0644); !written) {
    return std::unexpected("could not write the module manifest: " + written.error());
  }
  // The temporary file sits in the same directory, so the rename puts the manifest in place in one
  // step and the lookup above finds either none or a complete one. Concurrent calls with the same
  // packages write the same text, so it does not matter whose rename comes last.
  std::filesystem::rename(temporary, manifest, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected("could not write the module manifest: " + files::os_error_text(ec));
  }
  return dir;
}

std::optional<std::filesystem::path> locate_js_runtime(const EnvLookup& env) {
  // An explicit setting that names no regular file ends the search, so a mistyped path shows up as
  // a missing runtime instead of being hidden by another installed worker.
  if (auto explicit_path = env("CORVANE__SCRIPT_RUNTIME_JS")) {
    if (is_file(*explicit_path)) return std::filesystem::path(*explicit_path);
    return std::nullopt;
  }
  if (auto runtime_dir = env("CORVANE__RUNTIME_DIR")) {
    auto candidate = std::filesystem::path(*runtime_dir) / kJsRuntimeFile;
    if (is_file(candidate)) return candidate;
  }
  if (auto beside = current_binary_dir()) {
    auto candidate = *beside / kJsRuntimeFile;
    if (is_file(candidate)) return candidate;
  }
  if (auto path = env("PATH")) {
    // Splits at colons: `/a::/b` tries /a, skips the empty entry and tries /b. Without a further
    // colon substr takes the whole remainder, and the loop ends after it.
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        auto candidate = std::filesystem::path(dir) / kJsRuntimeFile;
        if (is_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::string runtime_missing_message(std::string_view interface_name, std::string_view action_name) {
  return fmt::format(
      "the script in '{}::{}' imports a module, which needs the JavaScript runtime. It is not "
      "installed. Install it with `corvane runtime install {}-deno` (CORVANE_DOWNLOAD_URL set to "
      "the https address of the server that publishes the script runtimes, "
      "CORVANE_DOWNLOAD_PUBLIC_KEY to its Ed25519 public key), or set {} to a worker binary. "
      "Scripts that import nothing keep working without it.",
      interface_name, action_name, "js", "CORVANE__SCRIPT_RUNTIME_JS");
}

std::vector<std::string> worker_environment(const std::filesystem::path& store) {
  static constexpr std::string_view kNames[] = {
      "PATH", "HOME", "TMPDIR", "LANG", "LANGUAGE", "TZ",
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
      "http_proxy", "https_proxy", "no_proxy", "all_proxy"};
  static constexpr std::string_view kPrefixes[] = {"LC_", "NPM_CONFIG_", "npm_config_"};
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    // An inherited value is dropped; the store passed in is appended at the end, so the worker
    // receives a single entry.
    if (name == "CORVANE_SCRIPT_STORE") continue;
    bool allowed = false;
    for (auto n : kNames) allowed = allowed || name == n;
    for (auto p : kPrefixes) allowed = allowed || name.starts_with(p);
    if (allowed) out.emplace_back(text);
  }
  out.push_back("CORVANE_SCRIPT_STORE=" + store.string());
  return out;
}

}  // namespace corvane::script
