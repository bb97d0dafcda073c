#pragma once
// The `global` block of a configuration: variables, templates, connections, secrets, HTTP
// defaults and credentials shared by every interface.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "config/types/aws_credential.hpp"
#include "config/types/database.hpp"
#include "config/types/google_credential.hpp"
#include "config/types/http_request.hpp"
#include "config/types/secret.hpp"

namespace corvane::config {

using VariableMap = NameMap<boost::json::value>;
using TemplateMap = NameMap<std::string>;

// The block's schema carries no description per key and leaves `websockets` out.
#define GLOBAL_CONFIG_FIELDS(F)                                                                    \
  F(std::optional<VariableMap>, variables, )                                                       \
  F(std::optional<TemplateMap>, templates, )                                                       \
  F(std::optional<NameMap<Database>>, databases, )                                                 \
  F(std::optional<NameMap<Database>>, websockets, .schema_hidden())                                \
  F(std::optional<NameMap<Secret>>, secrets, )                                                     \
  F(std::optional<HttpRequest>, http, )                                                            \
  F(std::optional<NameMap<GoogleCredential>>, google_credentials, )                                \
  F(std::optional<NameMap<AwsCredential>>, aws_credentials, )

struct GlobalConfig {
  CORVANE_RECORD_FIELDS(GLOBAL_CONFIG_FIELDS)
  bool operator==(const GlobalConfig&) const = default;
};

}  // namespace corvane::config
