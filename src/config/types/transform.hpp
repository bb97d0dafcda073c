/*
 * Defines a single list of transform keys, TRANSFORM_FIELDS, and builds the Transform struct from
 * it. Each entry gives a type, a key name and options for how the key is read or treated when
 * absent, so a new kind needs an entry here and the header of its settings type. Kinds that need
 * only text, a number, a list or a map hold it in std::optional, while kinds with a settings
 * struct of their own use HeapOptional. Several text conversions share TransformConfig. The code
 * holds settings only: it runs no transform and does not check whether the kinds set together make
 * sense.
 */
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
#include "config/reading/integer_forms.hpp"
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

// Declared ahead because a step contains steps: NestedTransforms has to name Transform before its
// body exists. std::vector accepts an incomplete element type at this point, but its members may
// be used only once Transform is complete, so code that touches the nested lists belongs after the
// struct.
struct Transform;
using NestedTransforms = NameMap<std::vector<Transform>>;

// F is called once per key with three arguments: type, name, options. A type with a bare comma
// between its template arguments would split into extra macro arguments; the types here have none.
// Each line but the last must end in a backslash, and a line comment inside the list would swallow
// the entries after it. parse_csv is the one key marked NullWhenAbsent instead of
// omit_when_absent(), so do not fold it into the pattern of its neighbours. return_row names its
// own reader, read_in_64_bits. In nested_transforms, std::optional needs a complete type, and that
// type is Box, not the recursive map itself.
#define TRANSFORM_FIELDS(F)                                                                        \
  F(std::optional<NameMap<std::string>>, rename_attributes, .omit_when_absent())                   \
  F(std::optional<std::vector<std::string>>, remove_attributes, .omit_when_absent())               \
  F(std::optional<std::vector<std::string>>, keep_attributes, .omit_when_absent())                 \
  F(std::optional<NameMap<std::string>>, move_attributes, .omit_when_absent())                     \
  F(std::optional<NameMap<std::string>>, rename_keys, .omit_when_absent())                         \
  F(std::optional<std::vector<std::string>>, remove_keys, .omit_when_absent())                     \
  F(HeapOptional<BcryptTransform>, bcrypt, .omit_when_absent())                                    \
  F(std::optional<NameMap<boost::json::value>>, add_attribute, .omit_when_absent())                \
  F(std::optional<Usize>, return_row,                                                              \
    .omit_when_absent().reader(read_in_64_bits<Usize>))                                            \
  F(std::optional<std::string>, extract_value, .omit_when_absent())                                \
  F(HeapOptional<TransformExtractArray>, extract_array, .omit_when_absent())                       \
  F(std::optional<std::string>, extract_with_json_path, .omit_when_absent())                       \
  F(std::optional<std::string>, extract_with_jq, .omit_when_absent())                              \
  F(HeapOptional<ExtractWithRegex>, extract_with_regex, .omit_when_absent())                       \
  F(HeapOptional<ExtractWithCss>, extract_with_css, .omit_when_absent())                           \
  F(HeapOptional<TransformCompress>, compress, .omit_when_absent())                                \
  F(HeapOptional<TransformDecompress>, decompress, .omit_when_absent())                            \
  F(HeapOptional<TransformTotp>, totp, .omit_when_absent())                                        \
  F(HeapOptional<TransformParseXlsx>, parse_xlsx, .omit_when_absent())                             \
  F(HeapOptional<TransformParsePdf>, parse_pdf, .omit_when_absent())                               \
  F(HeapOptional<AddJWT>, add_jwt, .omit_when_absent())                                            \
  F(HeapOptional<ReadJWT>, read_jwt, .omit_when_absent())                                          \
  F(std::optional<std::vector<std::string>>, numerics, .omit_when_absent())                        \
  F(std::optional<std::vector<std::string>>, group_by, .omit_when_absent())                        \
  F(HeapOptional<TransformPasswordGen>, generate_password, .omit_when_absent())                    \
  F(HeapOptional<TransformReplaceValues>, replace_values, .omit_when_absent())                     \
  F(HeapOptional<TransformFlatten>, flatten, .omit_when_absent())                                  \
  F(std::optional<std::string>, b64_decode, .omit_when_absent())                                   \
  F(std::optional<std::string>, b64_decode_as_json, .omit_when_absent())                           \
  F(HeapOptional<TransformConfig>, b64_encode, .omit_when_absent())                                \
  F(HeapOptional<TransformConfig>, yaml_to_json, .omit_when_absent())                              \
  F(HeapOptional<TransformConfig>, json_to_yaml, .omit_when_absent())                              \
  F(HeapOptional<TransformConfig>, parse_xml, .omit_when_absent())                                 \
  F(HeapOptional<TransformConfig>, parse_csv,                                                      \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(HeapOptional<TransformConfig>, to_csv, .omit_when_absent())                                    \
  F(std::optional<Box<NestedTransforms>>, nested_transforms, .omit_when_absent())                  \
  F(HeapOptional<TransformMath>, math, .omit_when_absent())                                        \
  F(HeapOptional<TransformAggregate>, aggregate, .omit_when_absent())                              \
  F(HeapOptional<TransformFilterSearch>, filter, .omit_when_absent())                              \
  F(HeapOptional<GenerateBytes>, generate_bytes, .omit_when_absent())                              \
  F(HeapOptional<EncryptValue>, encrypt_value, .omit_when_absent())                                \
  F(HeapOptional<HmacSign>, hmac, .omit_when_absent())                                             \
  F(HeapOptional<DecryptValue>, decrypt_value, .omit_when_absent())                                \
  F(HeapOptional<S3GeneratePresignedURL>, s3_generate_presigned_url, .omit_when_absent())          \
  F(HeapOptional<TransformConfig>, encode_uri, .omit_when_absent())                                \
  F(HeapOptional<TransformConfig>, encode_uri_component, .omit_when_absent())                      \
  F(HeapOptional<TransformConfig>, decode_uri, .omit_when_absent())                                \
  F(HeapOptional<TransformConfig>, decode_uri_component, .omit_when_absent())                      \
  F(HeapOptional<TransformConfig>, generate_slug, .omit_when_absent())
// Equality is defaulted, so it compares member by member and goes down into nested steps. A
// settings type added to the list needs its own operator==, or this one becomes deleted. Absent
// and empty differ: a step with remove_keys unset is not equal to one where it is an empty list.
struct Transform {
  // Members come from the list alone. Adding one by hand beside this line would make it part of
  // equality but leave it out of TRANSFORM_FIELDS, and so out of whatever else expands that list.
  CORVANE_RECORD_FIELDS(TRANSFORM_FIELDS)
  bool operator==(const Transform&) const = default;
};

}  // namespace corvane::config
