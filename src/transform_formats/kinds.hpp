#pragma once
// The format transform kinds: conversions between text formats, pattern extraction, compression,
// document parsing, signing, secrets and ciphers. Each kind is a free function over its settings
// and the action data (changed in place); a failure is one message, which the executor reports
// in the form its kind table gives (prefixed or as it stands). On failure the data keeps what the
// kind's documentation says (mostly: unchanged).
//
// The CPU-heavy kinds (compress, decompress, parse_xlsx, parse_pdf) are coroutines: they check
// their byte bounds first and then run the work on the CPU pool, in the share of the run's owner.
// The caller must co_await them at once, since they hold a reference to the data.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "core/owner.hpp"
#include "transform_formats/decode_bounds.hpp"
#include "transform_formats/paths.hpp"

namespace corvane::config {
struct AddJWT;
struct BcryptTransform;
struct CommandParse;
struct DecryptValue;
struct EncryptValue;
struct ExtractWithCss;
struct ExtractWithRegex;
struct GenerateBytes;
struct HmacSign;
struct S3GeneratePresignedURL;
struct TransformCompress;
struct TransformConfig;
struct TransformDecompress;
struct TransformParsePdf;
struct TransformParseXlsx;
struct TransformPasswordGen;
struct TransformTotp;
}  // namespace corvane::config

namespace corvane::transform_formats {

using KindResult = std::expected<void, std::string>;
using AsyncKindResult = boost::asio::awaitable<KindResult>;

// Engine-wide bounds of the compression and document kinds. What they decode is bounded by
// multiples of `input_bound` as well (decode_bounds.hpp).
struct FormatLimits {
  std::uint64_t max_compress_bytes = 33'554'432;
  std::uint64_t max_document_bytes = 33'554'432;
  std::int64_t max_document_rows = 250'000;
  std::uint64_t input_bound = node_input_bound();
};

// Kind 13. The URL is signed locally (AWS Signature Version 4, query-string form).
KindResult apply_s3_generate_presigned_url(const config::S3GeneratePresignedURL& t,
                                           boost::json::value& data);

// Kinds 19 to 23. `resolve` turns the configured path into locations (the executor's resolver,
// which also knows JSONPath queries; resolve_simple_locations for simple paths only).
KindResult apply_yaml_to_json(const config::TransformConfig& t, boost::json::value& data,
                              const LocationResolver& resolve);
KindResult apply_json_to_yaml(const config::TransformConfig& t, boost::json::value& data,
                              const LocationResolver& resolve);
KindResult apply_parse_xml(const config::TransformConfig& t, boost::json::value& data,
                           const LocationResolver& resolve);
KindResult apply_parse_csv(const config::TransformConfig& t, boost::json::value& data,
                           const LocationResolver& resolve);
KindResult apply_to_csv(const config::TransformConfig& t, boost::json::value& data,
                        const LocationResolver& resolve);

// Kinds 25 and 26.
KindResult apply_extract_with_regex(const config::ExtractWithRegex& t, boost::json::value& data);
KindResult apply_extract_with_css(const config::ExtractWithCss& t, boost::json::value& data);

// Kinds 27, 28, 29 and 31.
AsyncKindResult apply_compress(const config::TransformCompress& t, boost::json::value& data,
                               FormatLimits limits, Owner owner);
// `client` holds the output's bytes of the node's decoded bytes in flight (DecodedBytes).
AsyncKindResult apply_decompress(const config::TransformDecompress& t, boost::json::value& data,
                                 FormatLimits limits, Owner owner, Owner client);
// The document kinds take a document reader (core::run_document_reader) of `reader`'s share.
AsyncKindResult apply_parse_xlsx(const config::TransformParseXlsx& t, boost::json::value& data,
                                 FormatLimits limits, Owner reader);
AsyncKindResult apply_parse_pdf(const config::TransformParsePdf& t, boost::json::value& data,
                                FormatLimits limits, Owner reader);

// Kind 30: the code of the current time step; a root that is not an object becomes the code.
KindResult apply_totp(const config::TransformTotp& t, boost::json::value& data);

// Kind 32; its messages are reported as they stand.
KindResult apply_add_jwt(const config::AddJWT& t, boost::json::value& data);
// Kind 34.
KindResult apply_hmac(const config::HmacSign& t, boost::json::value& data);

// Kinds 2, 33, 35, 36 and 46; their messages are reported as they stand.
KindResult apply_bcrypt(const config::BcryptTransform& t, boost::json::value& data);
KindResult apply_generate_bytes(const config::GenerateBytes& t, boost::json::value& data);
KindResult apply_encrypt_value(const config::EncryptValue& t, boost::json::value& data);
KindResult apply_decrypt_value(const config::DecryptValue& t, boost::json::value& data);
KindResult apply_generate_password(const config::TransformPasswordGen& t,
                                   boost::json::value& data);

// XML text to JSON: element names as keys, "@" attributes, "#text" beside children, repeated
// names as arrays; no typing of values.
std::expected<boost::json::value, std::string> xml_to_json(std::string_view text);

// A command's output read as its `parse` settings say.
std::expected<boost::json::value, std::string> parse_command_output(
    std::string_view output, const config::CommandParse& parse);

}  // namespace corvane::transform_formats
