/*
 * Joins the documentation of the one-time code check's options to the field list in the header.
 */
#include "config/types/is_valid_totp_config.hpp"

namespace corvane::config {

namespace {

// With the defaults of `period` 30 and `skew` 1, a check at second 100 falls in step 3 (100 / 30,
// rounded down) and accepts the codes of steps 2, 3 and 4, a window of 90 seconds. A `skew` of 2
// would make that five steps, or 150 seconds.
constexpr std::pair<std::string_view, std::string_view> kIsValidTotpConfigFieldDocs[] = {
    {"secret", R"md(The shared secret, base32 by default — the form an authenticator app hands out.)md"},
    {"encoding", "How `secret` is written: `base32` (default), `hex`, or `ascii`."},
    {"digits", "Code length, 6 (default) to 10."},
    {"period", "Seconds per step. Default 30."},
    {"algorithm", R"md(`sha1` (default — what authenticator apps implement), `sha256`, `sha512`.)md"},
    {"skew", R"md(How many steps either side of now to also accept. Default 1, which absorbs the
clock drift and human latency that would make a strictly-current-step check reject
codes that were correct when typed. Each extra step widens the window in which a
stolen code stays usable, so keep it small.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(IsValidTotpConfig,
                    IS_VALID_TOTP_CONFIG_FIELDS, .docs(kIsValidTotpConfigFieldDocs))

}  // namespace corvane::config
