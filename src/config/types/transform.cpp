#include "config/types/transform.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTransformFieldDocs[] = {
    {"rename_attributes", R"md(Rename attributes (keys) within a JSON object: each old attribute name maps to
its new name.

## Example
```yaml
rename_attributes:
  old_name: new_name
```)md"},
    {"remove_attributes", R"md(Remove the listed attributes from the JSON object.

## Example
```yaml
remove_attributes:
  - password
  - secret
```)md"},
    {"keep_attributes", R"md(Keep only the listed attributes and remove all others (an allowlist).

## Example
```yaml
keep_attributes:
  - id
  - name
  - email
```)md"},
    {"move_attributes", R"md(Move attributes from one location to another: each source path maps to a
destination path.

## Example
```yaml
move_attributes:
  user.name: name
  user.email: email
```)md"},
    {"rename_keys", R"md(Rename keys at the root level of a JSON object: each old key name maps to its new
name.

## Example
```yaml
rename_keys:
  user_id: userId
  created_at: createdAt
```)md"},
    {"remove_keys", R"md(Remove the listed keys from the JSON object.

## Example
```yaml
remove_keys:
  - token
  - internal_id
```)md"},
    {"bcrypt", R"md(Hash a value with bcrypt, for password storage, with a configurable cost factor.
A higher cost is slower and more secure.

## Example
```yaml
bcrypt:
  value: password   # the field that holds the password
  cost: 12
```)md"},
    {"add_attribute", R"md(Add new attributes to the JSON object from the given key-value pairs. Values may
be any JSON value, templates included: `a|uuid|` generates a fresh UUID for each key.

## Example
```yaml
add_attribute:
  user_uuid: a|uuid|
  verification_token: a|uuid|
```)md"},
    {"return_row", R"md(Return one row of a result set by its 0-based index.

## Example
```yaml
return_row: 0   # the first row
```)md"},
    {"extract_value", R"md(Extract a single value from the response by a JSON path.

## Example
```yaml
extract_value: .user.id
```)md"},
    {"extract_array", R"md(Extract an array from a JSON response, with options to flatten and de-duplicate.

## Example
```yaml
extract_array:
  from: .items          # path of the array
  paths:                # paths to extract from each element
    - id
    - name
  flatten: true         # flatten nested arrays
  dedupe: true          # remove duplicates
```)md"},
    {"extract_with_json_path", R"md(Extract data with a JSON path expression: a shortcut for simple extractions.

## Example
```yaml
extract_with_json_path: ".[0]"   # the first element
```)md"},
    {"extract_with_jq", R"md(Extract data with a jq filter, for complex JSON transformations.

## Example
```yaml
extract_with_jq: '.users | map({id, name})'   # objects holding id and name
```)md"},
    {"extract_with_regex", R"md(Extract values from a string by the capture groups of a regular expression.

## Example
```yaml
extract_with_regex:
  value: .phone                            # path of the source string
  expr: "(\\d{3})-(\\d{3})-(\\d{4})"
  keys: [area, prefix, number]             # names of the captured groups
```)md"},
    {"extract_with_css", R"md(Extract values from an HTML document with a CSS selector: the counterpart of
`extract_with_jq` for pages instead of JSON. `value` points at the HTML string
(usually the body of an HTTP action) and the result lands under `key`.

## Example
```yaml
extract_with_css:
  value: ""                      # the whole action data is the HTML
  selector: "article h2.title"
  key: titles
  all: true                      # every match, not only the first
```)md"},
    {"compress", R"md(Compress a value with gzip, zlib or deflate and store it as text. The input is
bounded by `max_compress_bytes` (8 MiB by default).

## Example
```yaml
compress:
  value: ""          # what to compress; "" is the whole action data
  key: packed        # output key
  algorithm: gzip    # gzip (default) | zlib | deflate
  encoding: base64   # base64 (default) | base64url | hex
```)md"},
    {"decompress", R"md(The inverse of `compress`, under the same byte bound, which here bounds the output
too: a small archive that would expand past the limit is refused, not expanded.

## Example
```yaml
decompress:
  value: .packed
  key: unpacked
  algorithm: gzip
  json: true   # parse the result as JSON instead of keeping it as text
```)md"},
    {"totp", R"md(Generate the current RFC 6238 one-time password for a shared secret, for calling an
upstream API that demands a second factor. The verifying counterpart is the
`is_valid_totp` assertion.

## Example
```yaml
totp:
  secret: a|secret::totp_seed|
  key: otp
```)md"},
    {"parse_xlsx", R"md(Read a spreadsheet (`.xlsx`, `.xls` or `.ods`) that arrived as base64 into rows. The
input is bounded by `max_document_bytes` (16 MiB by default).

## Example
```yaml
parse_xlsx:
  value: .file      # the base64 of the workbook
  key: rows
  sheet: Orders     # optional; otherwise the first sheet
  limit: 500        # optional row cap; 10000 by default
```)md"},
    {"parse_pdf", R"md(Extract the text of a PDF that arrived as base64, under the same byte bound as
`parse_xlsx`.

## Example
```yaml
parse_pdf:
  value: .file
  key: text
```)md"},
    {"add_jwt", R"md(Add a JWT to the response, with a configurable expiry and payload. Keep JWT
secrets in encrypted variables.

## Example
```yaml
add_jwt:
  key: token                       # output key for the token
  secret: a|cx_var::JWT_SECRET|
  exp: "1h"                        # "1h", "1d", "30m"
  data:                            # claims: an object (most flexible),
    sub: a|body::user_id|          # a list of input field names,
    role: member                   # or "all" to copy every input field
```)md"},
    {"read_jwt", R"md(Read and decode a JWT to extract its payload.

## Example
```yaml
read_jwt:
  key: claims            # output key for the decoded payload
  token: .auth_header    # path of the token
```)md"},
    {"numerics", R"md(Convert string fields to numbers; lists the names of the fields to convert.

## Example
```yaml
numerics:
  - age
  - price
  - quantity
```)md"},
    {"group_by", R"md(Group array elements by the listed fields, for aggregation.

## Example
```yaml
group_by:
  - category
  - region
```)md"},
    {"generate_password", R"md(Generate a secure random password, with options for its length and character
classes.

## Example
```yaml
generate_password:
  key: password             # output key
  length: 16
  numbers: true             # 0-9
  lowercase_letters: true   # a-z
  uppercase_letters: true   # A-Z
  symbols: true
```)md"},
    {"replace_values", R"md(Replace values in strings or lists, with regular expressions and several
replacements at once.

## Example - Simple replacement
```yaml
replace_values:
  target_value: .message   # path of the value
  find_str: "foo"
  new_str: "bar"
```

## Example - Several values
```yaml
replace_values:
  target_value: .statuses
  values: ["pending_review", "in_progress"]
  find_str: "_"
  new_str: " "
```)md"},
    {"flatten", R"md(Flatten nested objects into a single level, with a configurable key separator.

## Example
```yaml
flatten:
  key_separator: "."
  prefix: "user"   # optional prefix for all keys
  target: .data    # path of the nested object
```)md"},
    {"b64_decode", R"md(Decode a Base64-encoded string; the value is the path of that string.

## Example
```yaml
b64_decode: .payload
```)md"},
    {"b64_decode_as_json", R"md(Decode a Base64-encoded string and parse it as JSON; the value is the path of the
Base64 text.

## Example
```yaml
b64_decode_as_json: .payload
```)md"},
    {"b64_encode", R"md(Encode a value to Base64. The value is a plain path or custom settings.

## Example
```yaml
b64_encode: .report
```)md"},
    {"yaml_to_json", R"md(Convert a YAML-formatted string to JSON.

## Example
```yaml
yaml_to_json: .manifest
```)md"},
    {"json_to_yaml", R"md(Convert a JSON value to a YAML-formatted string: the inverse of `yaml_to_json`.

## Example
```yaml
json_to_yaml: .config
```)md"},
    {"parse_xml", R"md(Parse an XML string into JSON, for an RSS feed or any API that returns XML: the
sibling of `parse_csv`, `parse_xlsx` and `parse_pdf`.

An element becomes an object; its attributes fold in under `@` followed by the
attribute name; its text sits under `#text` when the element also has attributes or
children, and becomes the value itself when it has neither. Repeated sibling elements
become an array and a single one does not, so normalise results with jq rather than
assume, as in `'[.rss.channel.item] | flatten'`.

## Example
```yaml
parse_xml: body          # replace the XML body with the tree
# or
parse_xml:
  json_path: body
  key: feed               # put the tree under `feed`
```)md"},
    {"parse_csv", R"md(Parse a CSV string into an array of row objects keyed by the header row. Point it
at the CSV string in the action's data, for instance the raw request body taken in
with `input: a|raw_body|`, or fetched text.

## Example
```yaml
parse_csv: "$"           # replace the root CSV string with the rows
# or
parse_csv:
  json_path: "$"
  key: rows               # put the rows array under `rows`
```)md"},
    {"to_csv", R"md(Serialise an array of row objects into a CSV string: the inverse of `parse_csv`.
The columns come from the first row's keys and every later row is written in that
same order. Pair it with an e-mail attachment of `encoding: utf8` to send a report.

## Example
```yaml
to_csv: "$"              # replace the root rows array with the CSV string
# or
to_csv:
  json_path: "$"
  key: csv                # put the CSV string under `csv`
```)md"},
    {"nested_transforms", R"md(Apply nested transforms to specific keys: each key maps to a list of transforms.

## Example
```yaml
nested_transforms:
  items:
    - remove_keys:
        - internal_id
    - rename_keys:
        user_name: name
```)md"},
    {"math", R"md(Arithmetic on numeric values with expressions.

`target` may be left out and then means the root object, so fields are read and
written at the top level. Inside an expression a field is referred to with the prefix
`target.`: that prefix is the substitution token and is resolved against the target
object, so a bare field name such as `price` is left unchanged and does not resolve.
Set `target` only to scope the step to a nested object (such as `.data`).

## Example
```yaml
math:
  expressions:
    total: target.price * target.quantity
    discounted: target.total * 0.9
  decimal_places: 2   # optional: round to two places, half away from zero
  to_string: true     # optional: render as text, keeping trailing zeros
```)md"},
    {"aggregate", R"md(Reduce a JSON array to a summary (sum, avg, min, max, count), optionally grouped.

## Example
```yaml
aggregate: { over: body.data, sum: [amount], count: true, group_by: [status] }
```)md"},
    {"filter", R"md(Filter array elements by conditions.

## Example
```yaml
filter:
  target: .users
  conditions:
    .age:
      is_greater_than: 18
    .status:
      is_equal_to: "active"
```)md"},
    {"generate_bytes", R"md(Generate random bytes of a given length.

## Example
```yaml
generate_bytes:
  key: nonce     # output key
  length: 32     # number of bytes
```)md"},
    {"encrypt_value", R"md(Encrypt a value with AES-256-GCM. Keep encryption keys in encrypted variables and
use a unique nonce for every encryption.

## Example
```yaml
encrypt_value:
  key: sealed                        # output key for the encrypted result
  data: .sensitive_value             # path of the value to encrypt
  secret_key: a|cx_var::AES_KEY|     # from an encrypted variable
  nonce: a|cx_var::AES_NONCE|        # from an encrypted variable too
```)md"},
    {"hmac", R"md(Compute an HMAC of a message: the signing counterpart of the `is_valid_hmac`
assertion, for signing webhook deliveries the system sends; the result is then
interpolated into a header. A digest made here verifies under `is_valid_hmac` with
the same `algorithm` and `encoding`.

## Example
```yaml
hmac:
  key: signature                    # output key for the digest
  data: a|BuildPayload::body|       # the message to sign
  secret: a|Subscriber::secret|     # a signing secret per recipient
  algorithm: sha256                 # sha1 | sha256 (default) | sha512
  encoding: hex                     # hex (default) | base64
```)md"},
    {"decrypt_value", R"md(Decrypt a value sealed by `encrypt_value` (AES-256-GCM). Decryption is
authenticated: a wrong key, an altered ciphertext or an altered tag fails with an
error instead of returning garbage.

## Example
```yaml
decrypt_value:
  key: plain                        # output key for the decrypted string
  value: .sealed.value              # the Base64 ciphertext
  nonce: .sealed.nonce              # the Base64 nonce
  tag: .sealed.tag                  # the Base64 GCM tag
  secret_key: a|env::AES_KEY|       # the key used to encrypt
```)md"},
    {"s3_generate_presigned_url", R"md(Generate a presigned URL for access to a file in S3. Take the access keys from
encrypted variables.

## Example
```yaml
s3_generate_presigned_url:
  bucket: uploads
  file_key: .path                         # path of the file in the bucket
  expiration_secs: 3600                   # lifetime of the URL in seconds
  endpoint: https://s3.amazonaws.com
  region: us-east-1
  access_key_id: a|cx_var::S3_KEY_ID|
  secret_access_key: a|cx_var::S3_SECRET|
  key: file_url                           # output key for the URL
  json_path: .file_url                    # optional: extract from the response
```)md"},
    {"encode_uri", R"md(URI-encode a whole URL string.

## Example
```yaml
encode_uri: .url
```)md"},
    {"encode_uri_component", R"md(URI-encode a single component of a URL.

## Example
```yaml
encode_uri_component: .query
```)md"},
    {"decode_uri", R"md(URI-decode an encoded URL string.

## Example
```yaml
decode_uri: .encoded_url
```)md"},
    {"decode_uri_component", R"md(URI-decode a single encoded component of a URL.

## Example
```yaml
decode_uri_component: .encoded_query
```)md"},
    {"generate_slug", R"md(Generate a URL-friendly slug from a string.

## Example
```yaml
generate_slug: .title
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(Transform, TRANSFORM_FIELDS, .docs(kTransformFieldDocs))

}  // namespace corvane::config
