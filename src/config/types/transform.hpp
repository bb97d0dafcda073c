#pragma once
// One transform step: one optional key per transform kind, each holding that kind's settings. A
// step may set several kinds or none; the executor decides what that means. `nested_transforms`
// makes the step recursive: lists of steps applied to the values under named keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "config/types/add_jwt.hpp"
#include "config/types/bcrypt_transform.hpp"
#include "config/types/encrypt_value.hpp"
#include "config/types/extract_with_css.hpp"
#include "config/types/extract_with_regex.hpp"
#include "config/types/generate_bytes.hpp"
#include "config/types/hmac_sign.hpp"
#include "config/types/read_jwt.hpp"
#include "config/types/s3_generate_presigned_url.hpp"
#include "config/types/transform_aggregate.hpp"
#include "config/types/transform_compress.hpp"
#include "config/types/transform_config.hpp"
#include "config/types/transform_extract_array.hpp"
#include "config/types/transform_filter_search.hpp"
#include "config/types/transform_flatten.hpp"
#include "config/types/transform_math.hpp"
#include "config/types/transform_parse_pdf.hpp"
#include "config/types/transform_parse_xlsx.hpp"
#include "config/types/transform_password_gen.hpp"
#include "config/types/transform_replace_values.hpp"
#include "config/types/transform_totp.hpp"

namespace corvane::config {

struct Transform;
using NestedTransforms = NameMap<std::vector<Transform>>;

#define TRANSFORM_FIELDS(F)                                                                       \
  F(std::optional<NameMap<std::string>>, rename_attributes,                                       \
    .doc("Rename attributes: old name to new name"))                                              \
  F(std::optional<std::vector<std::string>>, remove_attributes, .doc("Attributes removed"))       \
  F(std::optional<std::vector<std::string>>, keep_attributes,                                     \
    .doc("Attributes kept; all others are removed"))                                              \
  F(std::optional<NameMap<std::string>>, move_attributes,                                         \
    .doc("Move values: source path to destination path"))                                         \
  F(std::optional<NameMap<std::string>>, rename_keys,                                             \
    .doc("Rename root keys: old name to new name"))                                               \
  F(std::optional<std::vector<std::string>>, remove_keys, .doc("Keys removed"))                   \
  F(std::optional<BcryptTransform>, bcrypt, .doc("Hash a value with bcrypt"))                     \
  F(std::optional<NameMap<boost::json::value>>, add_attribute,                                    \
    .doc("Attributes added: name to value"))                                                      \
  F(std::optional<Usize>, return_row, .doc("Index of the single row returned, from 0"))           \
  F(std::optional<std::string>, extract_value, .doc("JSON path of the value extracted"))          \
  F(std::optional<TransformExtractArray>, extract_array,                                          \
    .doc("Extract values from the elements of an array"))                                         \
  F(std::optional<std::string>, extract_with_json_path,                                           \
    .doc("JSON path expression whose result is extracted"))                                       \
  F(std::optional<std::string>, extract_with_jq, .doc("jq filter applied to the data"))           \
  F(std::optional<ExtractWithRegex>, extract_with_regex,                                          \
    .doc("Regular-expression capture groups stored under names"))                                 \
  F(std::optional<ExtractWithCss>, extract_with_css,                                              \
    .doc("Values taken from HTML by a CSS selector"))                                             \
  F(std::optional<TransformCompress>, compress, .doc("Compress a value and store it as text"))    \
  F(std::optional<TransformDecompress>, decompress, .doc("The inverse of compress"))              \
  F(std::optional<TransformTotp>, totp, .doc("Current one-time password of a shared secret"))     \
  F(std::optional<TransformParseXlsx>, parse_xlsx, .doc("Read a Base64 spreadsheet into rows"))   \
  F(std::optional<TransformParsePdf>, parse_pdf, .doc("Extract the text of a Base64 PDF"))        \
  F(std::optional<AddJWT>, add_jwt, .doc("Add a signed JWT"))                                     \
  F(std::optional<ReadJWT>, read_jwt, .doc("Read out the payload of a JWT"))                      \
  F(std::optional<std::vector<std::string>>, numerics,                                            \
    .doc("Fields converted from text to numbers"))                                                \
  F(std::optional<std::vector<std::string>>, group_by,                                            \
    .doc("Fields by which array elements are grouped"))                                           \
  F(std::optional<TransformPasswordGen>, generate_password, .doc("Generate a random password"))   \
  F(std::optional<TransformReplaceValues>, replace_values,                                        \
    .doc("Replace text, plainly or by regular expression"))                                       \
  F(std::optional<TransformFlatten>, flatten, .doc("Flatten nested objects into one level"))      \
  F(std::optional<std::string>, b64_decode, .doc("JSON path of a Base64 text to decode"))         \
  F(std::optional<std::string>, b64_decode_as_json,                                               \
    .doc("JSON path of a Base64 text to decode and parse as JSON"))                               \
  F(std::optional<TransformConfig>, b64_encode, .doc("Encode a value as Base64"))                 \
  F(std::optional<TransformConfig>, yaml_to_json, .doc("Convert YAML text to JSON"))              \
  F(std::optional<TransformConfig>, json_to_yaml, .doc("Convert a JSON value to YAML text"))      \
  F(std::optional<TransformConfig>, parse_xml, .doc("Parse XML text into JSON"))                  \
  F(std::optional<TransformConfig>, parse_csv,                                                    \
    .doc("Parse CSV text into row objects").presence(Presence::NullWhenAbsent))                   \
  F(std::optional<TransformConfig>, to_csv, .doc("Write an array of row objects as CSV"))         \
  F(std::optional<Box<NestedTransforms>>, nested_transforms,                                      \
    .doc("Steps applied to the value under each key"))                                            \
  F(std::optional<TransformMath>, math, .doc("Arithmetic expressions over fields"))               \
  F(std::optional<TransformAggregate>, aggregate,                                                 \
    .doc("Reduce an array to sums, averages, minima, maxima and counts"))                         \
  F(std::optional<TransformFilterSearch>, filter,                                                 \
    .doc("Keep the array elements that meet conditions"))                                         \
  F(std::optional<GenerateBytes>, generate_bytes, .doc("Random bytes of a given length"))         \
  F(std::optional<EncryptValue>, encrypt_value, .doc("AES-256-GCM encryption of a value"))        \
  F(std::optional<HmacSign>, hmac, .doc("HMAC of a message"))                                     \
  F(std::optional<DecryptValue>, decrypt_value, .doc("Decrypt a value sealed by encrypt_value"))  \
  F(std::optional<S3GeneratePresignedURL>, s3_generate_presigned_url,                             \
    .doc("Presigned URL for an S3 object"))                                                       \
  F(std::optional<TransformConfig>, encode_uri, .doc("URI-encode a whole URL"))                   \
  F(std::optional<TransformConfig>, encode_uri_component, .doc("URI-encode one URL component"))   \
  F(std::optional<TransformConfig>, decode_uri, .doc("URI-decode a whole URL"))                   \
  F(std::optional<TransformConfig>, decode_uri_component, .doc("URI-decode one URL component"))   \
  F(std::optional<TransformConfig>, generate_slug, .doc("URL-friendly slug made from a text"))
struct Transform {
  CORVANE_RECORD_FIELDS(TRANSFORM_FIELDS)
  bool operator==(const Transform&) const = default;
};

}  // namespace corvane::config
