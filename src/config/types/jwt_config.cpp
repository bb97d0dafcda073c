/*
 * Supplies the descriptive text of the JWT check's two types. The summary and field table of
 * JwtVerifyConfig go to CORVANE_RECORD_INFO together with the field list that also declares the
 * struct. JwtConfig is a variant and not a record, so its text sits in the static member
 * schema_docs instead. The two closing texts there carry no names and stand in the variant's
 * order: the bare string first, the structured form second. No token is read or verified here.
 */
#include "config/types/jwt_config.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kJwtVerifyConfigDoc = R"md(Structured form of [`JwtConfig`] — a symmetric secret, a static public key,
or a JWKS URL, plus optional algorithm and issuer/audience checks.)md";

// The first string of each row repeats a field name from JWT_VERIFY_CONFIG_FIELDS, so renaming a
// field means changing its row too. All six fields are optional in the struct, so the types alone
// let `secret` and `jwks_url` be set together; the exclusivity is told here in words.
constexpr std::pair<std::string_view, std::string_view> kJwtVerifyConfigFieldDocs[] = {
    {"secret", R"md(HS256/384/512 shared secret. Mutually exclusive with `public_key`/`jwks_url`.)md"},
    {"public_key", R"md(PEM-encoded public key for RS*/ES*/EdDSA verification (no network calls).)md"},
    {"jwks_url", R"md(URL of a JWKS document; the signing key is selected by the token's `kid`.
Fetched once and cached (with a short TTL), so provider key rotation is handled.)md"},
    {"alg", R"md(Signature algorithm, e.g. `HS256`, `RS256`, `ES256`, `EdDSA`. Required for
`public_key`; for `jwks_url` it defaults to the token header's `alg`.)md"},
    {"iss", R"md(Expected `iss` claim. When set, tokens with a different issuer are rejected.)md"},
    {"aud", R"md(Expected `aud` claim. When set, tokens with a different audience are rejected.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(JwtVerifyConfig,
                    JWT_VERIFY_CONFIG_FIELDS, .doc(kJwtVerifyConfigDoc).docs(kJwtVerifyConfigFieldDocs))

const SchemaDocs JwtConfig::schema_docs{
    "",
    R"md(Configuration for the `is_valid_jwt` assertion.

Accepts either a bare string (the HS256 shared secret, the earlier form, which stays
supported) or an object for asymmetric algorithms and OIDC providers:

```yaml
# HS256 (unchanged):
is_valid_jwt: "my-shared-secret"

# or RS256/ES256 with a static PEM public key:
is_valid_jwt:
  alg: RS256
  public_key: a|cx_var::IDP_PUBLIC_KEY|

# or RS256/ES256 verified against the provider's rotating JWKS (Auth0, Okta, Cognito):
is_valid_jwt:
  jwks_url: https://tenant.example.com/.well-known/jwks.json
  alg: RS256   # optional: falls back to the token header's alg
  iss: https://tenant.example.com/
  aud: my-api
```)md",
    {"Bare HS256 shared secret (back-compatible form).",
     "Structured verification config for HS*/RS*/ES*/EdDSA and JWKS."}};

}  // namespace corvane::config
