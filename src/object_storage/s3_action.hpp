#pragma once
// The S3 action (`aws` of an action): a presigned upload URL valid for one hour, or the upload of
// an object given as Base64, with a credential named in the global block's `aws_credentials`.
// A credential with both keys signs with that static pair (region "us-east-1" when it names
// none); one without uses the AWS default chains for credentials and region, except where the run
// is kept from the node's own identity (StorageOptions::refuses_node_identity), which refuses it.
// Endpoint override, FIPS, dual-stack and attempts come from the standard AWS sources in both
// cases.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/aws.hpp"
#include "config/types/aws_credential.hpp"
#include "config/types/global_config.hpp"
#include "object_storage/s3_client.hpp"
#include "object_storage/storage_options.hpp"

namespace corvane::object_storage {

// Validity of the action's presigned upload URL.
inline constexpr std::uint64_t kSignedUploadSecs = 3600;

// The client settings of a credential, built anew for every execution.
boost::asio::awaitable<S3ClientSettings> load_aws_sdk_config(const config::AwsCredential& credential,
                                                             const EnvLookup& env);

// The action's result ({"signed_upload_url": ...} or {"upload_object": {"url": ...}}) or its
// error text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> execute_aws_action(
    const config::Aws& aws, std::shared_ptr<const config::GlobalConfig> global,
    const StorageOptions& options);

// The presigned PutObject URL (x-amz-acl signed when `acl` is given), or the S3 error kind text.
boost::asio::awaitable<std::expected<std::string, std::string>> s3_get_signed_upload_url(
    const S3Client& client, const config::AwsGetSignedUploadUrl& request);

// {"url": uploaded_object_url} of the uploaded object, the Base64 decoder's message, or "s3: "
// and the S3 error kind text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> s3_upload_object(
    const S3Client& client, const config::AwsUploadObject& request);

// "https://{bucket}.s3.{region}.amazonaws.com/{key}", bucket and key as written.
std::string aws_object_url(std::string_view bucket, std::string_view region, std::string_view key);

// The `url` an upload answers: the object's address where it went. AWS's form (aws_object_url,
// with the client's region) when the client goes to AWS; with an endpoint override
// (AWS_ENDPOINT_URL_S3 and the like), the address the upload was sent to at that endpoint
// (S3Client::object_url), since AWS's form would name a place the object is not.
std::string uploaded_object_url(const S3Client& client, std::string_view bucket,
                                std::string_view key);

}  // namespace corvane::object_storage
