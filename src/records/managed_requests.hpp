#pragma once
// Request bodies of the managed API, read from the parsed JSON body: the trace-window trigger, the
// hosted-variable fetch ("/variable") and the hosted-variable write ("/variables"). Each reads an
// object by member name (other members skipped) or an array by position; the readers check types
// only, the endpoints decide what the values mean.

#include <expected>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::records {

#define BULLET_TRIGGER_FIELDS(F)                                                                   \
  F(std::string, org_uuid, .doc("Organization whose configuration is traced"))                     \
  F(std::string, config_uuid, .doc("Configuration to trace"))
struct BulletTrigger {
  CORVANE_RECORD_FIELDS(BULLET_TRIGGER_FIELDS)
  bool operator==(const BulletTrigger&) const = default;
};

std::expected<BulletTrigger, std::string> deserialize_bullet_trigger_from_value(
    const boost::json::value& value);

namespace variable {

// The body of "/variable": an organization's API key asks for one variable by name.
#define VARIABLE_FETCH_FIELDS(F)                                                                   \
  F(std::string, org_uuid, .doc("Organization of the variable"))                                  \
  F(std::string, api_key, .doc("API key of the organization"))                                    \
  F(std::string, name, .doc("Name of the variable"))
struct VariablePOST {
  CORVANE_RECORD_FIELDS(VARIABLE_FETCH_FIELDS)
  bool operator==(const VariablePOST&) const = default;
};

std::expected<VariablePOST, std::string> deserialize_variable_post_from_value(
    const boost::json::value& value);

}  // namespace variable

namespace variables {

// The body of "/variables": the console creates (no `uuid`) or updates one hosted variable.
#define VARIABLE_WRITE_FIELDS(F)                                                                   \
  F(std::optional<std::string>, uuid, .doc("The variable to update; absent to create one"))        \
  F(std::string, name, .doc("Name of the variable"))                                              \
  F(std::string, org_uuid, .doc("Organization that owns the variable"))                           \
  F(std::optional<std::string>, description, .doc("Description of the variable"))                 \
  F(std::optional<std::string>, value, .doc("Value for every environment"))                       \
  F(std::optional<std::string>, value_staging, .doc("Value of the staging environment"))          \
  F(std::optional<std::string>, value_production, .doc("Value of the production environment"))    \
  F(std::optional<bool>, encrypt, .doc("Store the values encrypted"))                             \
  F(std::string, permission, .doc("Access setting of the variable"))                              \
  F(std::optional<std::string>, role_uuid, .doc("Role that a role-bound setting names"))
struct VariablePOST {
  CORVANE_RECORD_FIELDS(VARIABLE_WRITE_FIELDS)
  bool operator==(const VariablePOST&) const = default;
};

std::expected<VariablePOST, std::string> deserialize_variable_post_from_value(
    const boost::json::value& value);

}  // namespace variables

}  // namespace corvane::records
