#pragma once
// Listing the YAML files of a configuration directory.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane::loading {

// Whether the whole path text ends in ".yml" or ".yaml" (lower case only).
bool has_config_extension(std::string_view path_text);

// Every file ending in ".yml" or ".yaml" below the directory, sub-directories first-met-first, in
// the order the file system lists them. Entries whose name begins with "." and directories named
// "modules" are passed over; so are entries whose metadata cannot be read and paths that are not
// UTF-8. Symbolic links are not followed into directories. Fails with the error of listing a
// directory.
std::expected<std::vector<std::filesystem::path>, std::error_code> collect_config_files(
    const std::filesystem::path& directory);

// The same walk without the "modules" exception: the module files below a modules directory.
std::expected<std::vector<std::filesystem::path>, std::error_code> collect_yaml_files(
    const std::filesystem::path& directory);

}  // namespace corvane::loading
