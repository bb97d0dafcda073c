#pragma once
// The one-time code helpers the totp kind works with.

#include "core/totp.hpp"

namespace corvane::transform_formats {

using crypto::decode_totp_secret;
using crypto::totp_code;
using crypto::totp_counter;
using crypto::totp_params;
using crypto::TotpParams;

}  // namespace corvane::transform_formats
