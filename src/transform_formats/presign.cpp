// The presigned-URL transform kind over the S3 signer of core/s3_address.hpp.

#include <ctime>

#include <boost/json/value.hpp>

#include "config/types/s3_generate_presigned_url.hpp"
#include "core/s3_address.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/paths.hpp"

namespace corvane::transform_formats {

KindResult apply_s3_generate_presigned_url(const config::S3GeneratePresignedURL& t,
                                           boost::json::value& data) {
  s3::PresignRequest r;
  r.operation = t.operation;
  r.bucket = t.bucket;
  r.object_key = t.file_key;
  r.endpoint = t.endpoint;
  r.region = t.region;
  r.access_key_id = t.access_key_id;
  r.secret_access_key = t.secret_access_key;
  r.expires_secs = t.expiration_secs;
  // The current time is the signing time, from which the expiry counts.
  auto url = s3::presign_object_url(r, std::time(nullptr));
  // Signing comes before any write, so a refused request leaves `data` unchanged.
  if (!url) return std::unexpected(url.error());
  // A member already under `t.key` is replaced. A root that is an array, string or other
  // non-object is refused and kept, unlike with store_under_key, which would overwrite it.
  if (!set_member(data, t.key, boost::json::string(*url))) {
    return std::unexpected(std::string("Can't insert, key provided but this is not an object"));
  }
  return {};
}

}  // namespace corvane::transform_formats
