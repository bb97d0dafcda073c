#pragma once
// The AWS default chains: where a configuration's S3 client takes its credentials and region
// from when its credential has no key pair. Credentials, in this order: the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN); the selected profile of the
// shared files (a static key pair, `credential_process`, web identity, or `role_arn` assumed from
// `source_profile` or `credential_source`); web identity from AWS_WEB_IDENTITY_TOKEN_FILE and
// AWS_ROLE_ARN; the container endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
// AWS_CONTAINER_AUTHORIZATION_TOKEN[_FILE]); and the instance metadata service (IMDSv2, at
// AWS_EC2_METADATA_SERVICE_ENDPOINT, off with AWS_EC2_METADATA_DISABLED). Region: AWS_REGION,
// AWS_DEFAULT_REGION, the profile's `region`, then the instance metadata. The chains are the
// node's own identity: their requests (STS, the container endpoint, the instance metadata) are
// the node's connections, and a run that may not use the node's identity never enters them
// (StorageOptions::refuses_node_identity).

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/sigv4.hpp"
#include "object_storage/aws_environment.hpp"

namespace corvane::object_storage {

// What the chains read: the environment and the shared files read from it.
struct AwsSources {
  EnvLookup env;
  AwsSharedFiles files;
};

// Reads the shared files on the blocking pool.
boost::asio::awaitable<AwsSources> load_aws_sources(EnvLookup env);

// The first source that yields credentials, or why none did. Failure texts never hold secrets.
boost::asio::awaitable<std::expected<sigv4::Credentials, std::string>> default_aws_credentials(
    const AwsSources& sources);

// The first region the chain finds, or nothing.
boost::asio::awaitable<std::optional<std::string>> default_aws_region(const AwsSources& sources);

// An endpoint override of the standard sources for a service ("S3", "STS"): AWS_ENDPOINT_URL_<ID>,
// AWS_ENDPOINT_URL, then the profile's `endpoint_url`; none when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
// (or the profile's `ignore_configured_endpoint_urls`) is true.
std::optional<std::string> aws_endpoint_override(const AwsSources& sources,
                                                 std::string_view service_id);

}  // namespace corvane::object_storage
