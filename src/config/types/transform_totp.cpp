/*
 * Gives the one-time code settings their record info and a text for each field.
 */
#include "config/types/transform_totp.hpp"

namespace corvane::config {

namespace {

// Standard truncation leaves a 31-bit number, at most 2,147,483,647, which has ten digits; a code
// longer than 10 could only gain leading zeros.
constexpr std::pair<std::string_view, std::string_view> kTransformTotpFieldDocs[] = {
    {"secret", "The shared secret; base32 unless `encoding` says otherwise."},
    {"key", "Key the generated code is written under."},
    {"encoding", R"md(How `secret` is written: "base32", "hex" or "ascii". Default "base32".)md"},
    {"digits", "Code length, 6 to 10. Default 6."},
    {"period", "Seconds per time step. Default 30."},
    {"algorithm", R"md("sha1", "sha256" or "sha512". Default "sha1".)md"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformTotp, TRANSFORM_TOTP_FIELDS, .docs(kTransformTotpFieldDocs))

}  // namespace corvane::config
