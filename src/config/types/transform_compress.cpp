/*
 * Documents the keys of the compress and decompress records, with one table and one record
 * expansion for each. Each table stands before the expansion that refers to it.
 */
#include "config/types/transform_compress.hpp"

namespace corvane::config {

namespace {

// The defaults named here, gzip, base64 and 6, are only text: the struct leaves an absent key
// empty. Code that acts on the settings has to supply the same values, and a changed default has
// to be changed here too.
constexpr std::pair<std::string_view, std::string_view> kTransformCompressFieldDocs[] = {
    {"value", R"md(JSON path to the value to compress; `""` means the whole action data. A value that
is not a string is compressed as its compact JSON text.)md"},
    {"key", "Key the compressed text is written under."},
    {"algorithm", R"md("gzip", "zlib" or "deflate" (raw deflate, without a wrapper). Default "gzip".)md"},
    {"encoding", R"md(How the compressed bytes are rendered as text: "base64", "base64url" or "hex".
Default "base64".)md"},
    {"level", R"md(Compression level from 0 (store) to 9 (smallest). Default 6, the zlib default and
the point past which more CPU buys little.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformCompress,
                    TRANSFORM_COMPRESS_FIELDS, .docs(kTransformCompressFieldDocs))
namespace {

// The algorithm and encoding defaults repeat those of the compress table. Keep both in step, or a
// value compressed with defaults would no longer be documented to decompress with defaults.
constexpr std::pair<std::string_view, std::string_view> kTransformDecompressFieldDocs[] = {
    {"value", "JSON path to the compressed text."},
    {"key", "Key the decompressed value is written under."},
    {"algorithm", R"md("gzip", "zlib" or "deflate". Default "gzip". It must match how the value was compressed.)md"},
    {"encoding", R"md(How the compressed text is encoded: "base64", "base64url" or "hex". Default "base64".
The two base64 alphabets are accepted interchangeably, so a value that lost its
padding while passing through a URL still decodes.)md"},
    {"json", "Parse the decompressed result as JSON instead of keeping it as text."},
};

}  // namespace

CORVANE_RECORD_INFO(TransformDecompress,
                    TRANSFORM_DECOMPRESS_FIELDS, .docs(kTransformDecompressFieldDocs))

}  // namespace corvane::config
