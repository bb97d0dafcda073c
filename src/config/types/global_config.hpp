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

#define GLOBAL_CONFIG_FIELDS(F)                                                                  \
  F(std::optional<VariableMap>, variables, .doc("Named values referred to from template expressions")) \
  F(std::optional<TemplateMap>, templates, .doc("Named template texts"))                           \
  F(std::optional<NameMap<Database>>, databases, .doc("Named database connections"))               \
  F(std::optional<NameMap<Database>>, websockets, .doc("Read and carried with the block"))         \
  F(std::optional<NameMap<Secret>>, secrets, .doc("Named secret sources"))                         \
  F(std::optional<HttpRequest>, http, .doc("The configuration's HTTP defaults"))                   \
  F(std::optional<NameMap<GoogleCredential>>, google_credentials,                                  \
    .doc("Named Google service-account credentials"))                                             \
  F(std::optional<NameMap<AwsCredential>>, aws_credentials, .doc("Named AWS credentials"))
struct GlobalConfig {
  CORVANE_RECORD_FIELDS(GLOBAL_CONFIG_FIELDS)
  bool operator==(const GlobalConfig&) const = default;
};

}  // namespace corvane::config
