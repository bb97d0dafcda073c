#pragma once
// The configuration validation endpoints of the managed API: "/config/validate" (a configuration
// sent as JSON, first reader error with its path), "/v2/config/validate" (YAML or Base64 text,
// module references removed, shared checks, name and route clashes with the organization's
// deployed configurations, lint), "/v2/config/validate/batch" (several files, as records or in the
// file-marker text), "/config/schema" (the configuration schema), "/v2/module/types" and
// "/v2/module/validate" (module specifications against their type's schema).

#include <boost/asio/awaitable.hpp>

#include "validation/access.hpp"

namespace corvane::validation {

boost::asio::awaitable<http_server::HttpResponse> handle_config_validate(ConsoleRequest request,
                                                                         ConsoleAccess access);
boost::asio::awaitable<http_server::HttpResponse> handle_config_validate_v2(ConsoleRequest request,
                                                                            ConsoleAccess access);
boost::asio::awaitable<http_server::HttpResponse> handle_config_validate_batch(
    ConsoleRequest request, ConsoleAccess access);
http_server::HttpResponse handle_config_schema();
boost::asio::awaitable<http_server::HttpResponse> handle_module_types(ConsoleRequest request,
                                                                      ConsoleAccess access);
boost::asio::awaitable<http_server::HttpResponse> handle_module_validate(ConsoleRequest request,
                                                                         ConsoleAccess access);

// The text with every sequence element and mapping entry whose value is a whole-string module
// reference ("a|module::...|") removed; the text unchanged when it does not read as YAML.
std::string strip_module_references(std::string text);

// A batch file's text: trimmed, and without a surrounding code fence.
std::string normalize_file_content(std::string_view text);

// 400 {"success":false,"msg":lines joined,"errors":[...]}.
http_server::HttpResponse validation_failed_response(const std::vector<std::string>& messages);

}  // namespace corvane::validation
