/*
 * Walks a directory tree depth first and gathers the paths of YAML files. Both collecting
 * functions run the same recursive walk(), which appends to one vector; the first listing error
 * stops the whole walk and the paths gathered so far are dropped.
 */
#include "loading/collect_files.hpp"

#include "core/unicode_text.hpp"

namespace corvane::loading {

namespace {

std::error_code walk(const std::filesystem::path& directory, bool skip_modules,
                     std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return ec;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return ec;
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code status_ec;
    // A link reports itself here, not its target, so a link to a directory is not entered and
    // cannot lead the walk in circles; it goes on to the extension test like a file.
    const auto status = entry.symlink_status(status_ec);
    if (status_ec) continue;
    if (std::filesystem::is_directory(status)) {
      if (skip_modules && name == "modules") continue;
      if (auto inner = walk(entry.path(), skip_modules, out)) return inner;
      continue;
    }
    const std::string text = entry.path().string();
    if (!text::is_valid_utf8(text)) continue;
    if (has_config_extension(text)) out.push_back(entry.path());
  }
  // A failed increment turns `it` into the end iterator, so the loop stops and the error is seen
  // here.
  if (ec) return ec;
  return {};
}

}  // namespace

bool has_config_extension(std::string_view path_text) {
  return path_text.ends_with(".yml") || path_text.ends_with(".yaml");
}

std::expected<std::vector<std::filesystem::path>, std::error_code> collect_config_files(
    const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> out;
  if (auto ec = walk(directory, true, out)) return std::unexpected(ec);
  return out;
}

std::expected<std::vector<std::filesystem::path>, std::error_code> collect_yaml_files(
    const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> out;
  if (auto ec = walk(directory, false, out)) return std::unexpected(ec);
  return out;
}

}  // namespace corvane::loading
