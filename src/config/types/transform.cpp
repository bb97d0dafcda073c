#include "config/types/transform.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTransformFieldDocs[] = {
    {"rename_attributes", R"md(Rename attributes (keys) within a JSON object: each old attribute name maps to
its new name.

## Example
```yaml
# body: {"old_name": "Ada", "id": 7}
rename_attributes:
  old_name: new_name
# -> {"id": 7, "new_name": "Ada"}
```)md"},
    {"remove_attributes", R"md(Remove the listed attributes from the JSON object.

## Example
```yaml
# body: {"user": "ada", "password": "hunter2", "secret": "s3"}
remove_attributes:
  - password
  - secret
# -> {"user": "ada"}
```)md"},
    {"keep_attributes", R"md(Keep only the listed attributes and remove all others (an allowlist).

## Example
```yaml
# body: {"id": 7, "name": "Ada", "email": "ada@example.com", "password": "hunter2"}
keep_attributes:
  - id
  - name
  - email
# -> {"id": 7, "name": "Ada", "email": "ada@example.com"}
```)md"},
    {"move_attributes", R"md(Move attributes from one location to another: each source path maps to a
destination path.

## Example
```yaml
# body: {"user": {"name": "Ada", "email": "ada@example.com"}}
move_attributes:
  user.name: name
  user.email: email
# -> {"user": {}, "name": "Ada", "email": "ada@example.com"}
```)md"},
    {"rename_keys", R"md(Rename keys at the root level of a JSON object: each old key name maps to its new
name.

## Example
```yaml
# body: {"user_id": 7, "created_at": "2024-05-01"}
rename_keys:
  user_id: userId
  created_at: createdAt
# -> {"userId": 7, "createdAt": "2024-05-01"}
```)md"},
    {"remove_keys", R"md(Remove the listed keys from the JSON object.

## Example
```yaml
# body: {"id": 7, "token": "t-1", "internal_id": 99}
remove_keys:
  - token
  - internal_id
# -> {"id": 7}
```)md"},
    {"bcrypt", R"md(Hash a value with bcrypt, for password storage, with a configurable cost factor.
A higher cost is slower and more secure.

## Example
```yaml
# body: {"password": "hunter2"}
bcrypt:
  value: password   # the field that holds the password
  cost: 12
```)md"},
    {"add_attribute", R"md(Add new attributes to the JSON object from the given key-value pairs. Values may
be any JSON value, templates included: `a|uuid|` generates a fresh UUID for each key.

## Example
```yaml
# body: {"email": "ada@example.com"}
add_attribute:
  user_uuid: a|uuid|
  verification_token: a|uuid|
```)md"},
    {"return_row", R"md(Return one row of a result set by its 0-based index.

## Example
```yaml
# body: [{"id": 1}, {"id": 2}]
return_row: 0   # the first row
# -> {"id": 1}
```)md"},
    {"extract_value", R"md(Extract a single value from the response by a JSON path.

## Example
```yaml
# body: {"user": {"id": 7, "name": "Ada"}}
extract_value: .user.id
# -> 7
```)md"},
    {"extract_array", R"md(Extract an array from a JSON response, with options to flatten and de-duplicate.

## Example
```yaml
# body: {"items": [{"id": 1, "name": "pen", "qty": 3}, {"id": 2, "name": "pad", "qty": 1}]}
extract_array:
  from: .items          # path of the array
  paths:                # paths to extract from each element
    - id
    - name
  flatten: true         # flatten nested arrays
  dedupe: true          # remove duplicates
# -> [1, "pen", 2, "pad"]
```)md"},
    {"extract_with_json_path", R"md(Extract data with a JSON path expression: a shortcut for simple extractions.

## Example
```yaml
# body: [{"id": 1}, {"id": 2}]
extract_with_json_path: ".[0]"   # the first element
# -> [{"id": 1}]
```)md"},
    {"extract_with_jq", R"md(Extract data with a jq filter, for complex JSON transformations.

## Example
```yaml
# body: {"users": [{"id": 1, "name": "Ada", "role": "admin"}]}
extract_with_jq: '.users | map({id, name})'   # objects holding id and name
# -> [{"id": 1, "name": "Ada"}]
```)md"},
    {"extract_with_regex", R"md(Extract values from a string by the capture groups of a regular expression.

## Example
```yaml
# body: {"phone": "555-123-4567"}
extract_with_regex:
  value: .phone                            # path of the source string
  expr: "(\\d{3})-(\\d{3})-(\\d{4})"
  keys: [area, prefix, number]             # names of the captured groups
# -> {"phone": "555-123-4567", "area": "555", "prefix": "123", "number": "4567"}
```)md"},
    {"extract_with_css", R"md(Extract values from an HTML document with a CSS selector: the counterpart of
`extract_with_jq` for pages instead of JSON. `value` points at the HTML string
(usually the body of an HTTP action) and the result lands under `key`.

## Example
```yaml
# body: "<article><h2 class=\"title\">One</h2><h2 class=\"title\">Two</h2></article>"
extract_with_css:
  value: ""                      # the whole action data is the HTML
  selector: "article h2.title"
  key: titles
  all: true                      # every match, not only the first
# -> ["One", "Two"]
```)md"},
    {"compress", R"md(Compress a value with gzip, zlib or deflate and store it as text. The input is
bounded by `max_compress_bytes` (8 MiB by default).

## Example
```yaml
# body: {"sku": "pen", "qty": 3}
compress:
  value: ""          # what to compress; "" is the whole action data
  key: packed        # output key
  algorithm: gzip    # gzip (default) | zlib | deflate
  encoding: base64   # base64 (default) | base64url | hex
# -> {"sku": "pen", "qty": 3, "packed": "H4sIAAAAAAAA/6tWKs4uVbJSKkjNU9JRKiypVLIyrgUAyfZb6hUAAAA="}
```)md"},
    {"decompress", R"md(The inverse of `compress`, under the same byte bound, which here bounds the output
too: a small archive that would expand past the limit is refused, not expanded.

## Example
```yaml
# body: {"packed": "H4sIAAAAAAACA6tWKs4uVbJSKkjNU9JRKiypVLIyrgUAyfZb6hUAAAA="}
decompress:
  value: .packed
  key: unpacked
  algorithm: gzip
  json: true   # parse the result as JSON instead of keeping it as text
# -> {"packed": "H4sIAAAAAAACA6tWKs4uVbJSKkjNU9JRKiypVLIyrgUAyfZb6hUAAAA=", "unpacked": {"sku": "pen", "qty": 3}}
```)md"},
    {"totp", R"md(Generate the current RFC 6238 one-time password for a shared secret, for calling an
upstream API that demands a second factor. The verifying counterpart is the
`is_valid_totp` assertion.

## Example
```yaml
# needs: the secret totp_seed of global.secrets
totp:
  secret: a|secret::totp_seed|
  key: otp
```)md"},
    {"parse_xlsx", R"md(Read a spreadsheet (`.xlsx`, `.xlsb`, `.xls` or `.ods`) that arrived as base64 into
rows. The decoded file is bounded by `max_document_bytes` (32 MiB). A cell becomes a JSON
value: a number the file writes whole (`3`) an integer, another (`2.5`) a number (null when
it is not finite), a boolean a boolean, a text a string, a date kept as a serial number that
number as a string (`"45292"`), a date kept as text its text, an error cell `"#ERROR: "` and
its name (`Div0`, `NA`, `Name`, `Null`, `Num`, `Ref`, `Value`, `GettingData`), an empty
cell null.

## Example
```yaml
# needs: a workbook in Base64
parse_xlsx:
  value: .file      # the base64 of the workbook
  key: rows
  sheet: Orders     # optional; otherwise the first sheet
  limit: 500        # optional row cap; 250000 by default
```)md"},
    {"parse_pdf", R"md(Extract the text of a PDF that arrived as base64, under the same byte bound as
`parse_xlsx`.

## Example
```yaml
# needs: a PDF in Base64
parse_pdf:
  value: .file
  key: text
```)md"},
    {"add_jwt", R"md(Add a JWT to the response, with a configurable expiry and payload. Keep JWT
secrets in encrypted variables.

## Example
```yaml
# env: CORVANE__CX_VAR__JWT_SECRET=a-signing-secret
# body: {"user_id": "u-1"}
add_jwt:
  key: token                       # output key for the token
  secret: a|cx_var::JWT_SECRET|
  exp: "1h"                        # "1h", "1d", "30m"
  data:                            # claims: an object (most flexible),
    sub: a|body::user_id|          # a list of input field names,
    role: member                   # or "all" to copy every input field
```)md"},
    {"read_jwt", R"md(Read the claims of a JWT into the data, under `key`. `token` is the token itself (a
marker such as `a|body::token|` gives it), exactly as written: no `Bearer ` prefix. The
claims are decoded, **not verified**: neither the signature nor `exp` or `nbf` is looked
at, so anyone can write what they hold. Use them to route or to log; to trust them, check
the token with the `is_valid_jwt` assertion first. A token that is not three Base64url
parts joined by dots, or whose claims are no JSON object, fails the step.

## Example
```yaml
# body: {"token": "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1LTEiLCJyb2xlIjoibWVtYmVyIiwiZXhwIjoxODkzNDU2MDAwfQ.UkX5dpUyKRNyRLGI5DlDQwqgan0dyNExfu2x3NO3qII"}
read_jwt:
  key: claims              # output key for the decoded claims
  token: a|body::token|    # the token
# -> {"token": "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1LTEiLCJyb2xlIjoibWVtYmVyIiwiZXhwIjoxODkzNDU2MDAwfQ.UkX5dpUyKRNyRLGI5DlDQwqgan0dyNExfu2x3NO3qII", "claims": {"sub": "u-1", "role": "member", "exp": 1893456000}}
```)md"},
    {"numerics", R"md(Convert string fields to numbers; lists the names of the fields to convert.

## Example
```yaml
# body: {"age": "36", "price": "9.5", "quantity": "2"}
numerics:
  - age
  - price
  - quantity
# -> {"age": 36, "price": 9.5, "quantity": 2}
```)md"},
    {"group_by", R"md(Group array elements by the listed fields, for aggregation.

## Example
```yaml
# body: [{"category": "pens", "region": "eu", "qty": 3}, {"category": "pens", "region": "eu", "qty": 1}]
group_by:
  - category
  - region
# -> {"eu::pens": [{"category": "pens", "region": "eu", "qty": 3}, {"category": "pens", "region": "eu", "qty": 1}]}
```)md"},
    {"generate_password", R"md(Generate a secure random password, with options for its length and character
classes.

## Example
```yaml
# body: {}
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
# body: {"message": "foo fighters"}
replace_values:
  target_value: .message   # path of the value
  find_str: "foo"
  new_str: "bar"
# -> {"message": "bar fighters"}
```

## Example - Several values
```yaml
# body: {"items": [{"status": "pending_review"}, {"status": "in_progress"}]}
replace_values:
  target_value: .items     # an array of objects
  target_key: status       # the member rewritten in each of them
  find_str: "_"
  new_str: " "
# -> {"items": [{"status": "pending review"}, {"status": "in progress"}]}
```)md"},
    {"flatten", R"md(Flatten nested objects into a single level, with a configurable key separator.

## Example
```yaml
# body: {"data": {"name": "Ada", "address": {"city": "London"}}}
flatten:
  key_separator: "."
  prefix: "user"   # optional prefix for all keys, joined without the separator
  target: .data    # path of the nested object
# -> {"userdata.name": "Ada", "userdata.address.city": "London"}
```)md"},
    {"b64_decode", R"md(Decode a Base64-encoded string; the value is the path of that string.

## Example
```yaml
# body: {"payload": "aGVsbG8="}
b64_decode: .payload
# -> {"payload": "hello"}
```)md"},
    {"b64_decode_as_json", R"md(Decode a Base64-encoded string and parse it as JSON; the value is the path of the
Base64 text.

## Example
```yaml
# body: {"payload": "eyJhIjoxfQ=="}
b64_decode_as_json: .payload
# -> {"payload": {"a": 1}}
```)md"},
    {"b64_encode", R"md(Encode a value to Base64. The value is a plain path or custom settings.

## Example
```yaml
# body: {"report": "hello"}
b64_encode: .report
# -> {"report": "aGVsbG8="}
```)md"},
    {"yaml_to_json", R"md(Convert a YAML-formatted string to JSON.

## Example
```yaml
# body: {"manifest": "name: web\nports: [80, 443]"}
yaml_to_json: .manifest
# -> {"manifest": {"name": "web", "ports": [80, 443]}}
```)md"},
    {"json_to_yaml", R"md(Convert a JSON value to a YAML-formatted string: the inverse of `yaml_to_json`.

## Example
```yaml
# body: {"config": {"name": "web"}}
json_to_yaml: .config
# -> {"config": "name: web\n"}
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
# body: {"body": "<note><to>Ada</to></note>"}
parse_xml: body          # replace the XML body with the tree
# -> {"body": {"note": {"to": "Ada"}}}
# or
parse_xml:
  json_path: body
  key: feed               # put the tree under `feed`
# -> {"body": "<note><to>Ada</to></note>", "feed": {"note": {"to": "Ada"}}}
```)md"},
    {"parse_csv", R"md(Parse a CSV string into an array of row objects keyed by the header row. Point it
at the CSV string in the action's data, for instance the raw request body taken in
with `input: a|raw_body|`, or fetched text.

## Example
```yaml
# body: "sku,qty\npen,3\npad,1"
parse_csv: "$"           # replace the root CSV string with the rows
# -> [{"sku": "pen", "qty": 3}, {"sku": "pad", "qty": 1}]
# or
# body: {"csv": "sku,qty\npen,3\npad,1"}
parse_csv:
  json_path: csv
  key: rows               # put the rows array under `rows`
# -> {"csv": "sku,qty\npen,3\npad,1", "rows": [{"sku": "pen", "qty": 3}, {"sku": "pad", "qty": 1}]}
```)md"},
    {"to_csv", R"md(Serialise an array of row objects into a CSV string: the inverse of `parse_csv`.
The columns come from the first row's keys and every later row is written in that
same order. Pair it with an e-mail attachment of `encoding: utf8` to send a report.

## Example
```yaml
# body: [{"sku": "pen", "qty": 3}, {"sku": "pad", "qty": 1}]
to_csv: "$"              # replace the root rows array with the CSV string
# -> "sku,qty\npen,3\npad,1\n"
# or
# body: {"rows": [{"sku": "pen", "qty": 3}, {"sku": "pad", "qty": 1}]}
to_csv:
  json_path: rows
  key: csv                # put the CSV string under `csv`
# -> {"rows": [{"sku": "pen", "qty": 3}, {"sku": "pad", "qty": 1}], "csv": "sku,qty\npen,3\npad,1\n"}
```)md"},
    {"nested_transforms", R"md(Apply nested transforms to specific keys: each key maps to a list of transforms.

## Example
```yaml
# body: {"items": [{"internal_id": 1, "user_name": "ada"}]}
nested_transforms:
  items:
    - remove_keys:
        - internal_id
    - rename_keys:
        user_name: name
# -> {"items": [{"name": "ada"}]}
```)md"},
    {"math", R"md(Arithmetic on numeric values with expressions.

`target` may be left out and then means the root object, so fields are read and
written at the top level. Inside an expression a field is referred to with the prefix
`target.`: that prefix is the substitution token and is resolved against the target
object, so a bare field name such as `price` is left unchanged and does not resolve.
Set `target` only to scope the step to a nested object (such as `.data`).

## Example
```yaml
# body: {"price": 4.5, "quantity": 3}
math:
  expressions:
    total: target.price * target.quantity
    discounted: target.price * target.quantity * 0.9
  decimal_places: 2   # optional: round to two places, half away from zero
  to_string: true     # optional: render as text, keeping trailing zeros
# -> {"price": 4.5, "quantity": 3, "total": "13.50", "discounted": "12.15"}
```)md"},
    {"aggregate", R"md(Reduce a JSON array to a summary (sum, avg, min, max, count), optionally grouped.

## Example
```yaml
# body: {"body": {"data": [{"status": "paid", "amount": 5}, {"status": "paid", "amount": 7}]}}
aggregate: { over: body.data, sum: [amount], count: true, group_by: [status] }
# -> {"groups": {"paid": {"count": 2, "sum": {"amount": 12}}}}
```)md"},
    {"filter", R"md(Filter array elements by conditions.

## Example
```yaml
# body: {"users": [{"age": 30, "status": "active"}, {"age": 12, "status": "active"}]}
filter:
  target: .users
  conditions:
    .age:
      is_greater_than: 18
    .status:
      is_equal_to: "active"
# -> {"users": [{"age": 30, "status": "active"}]}
```)md"},
    {"generate_bytes", R"md(Generate random bytes of a given length.

## Example
```yaml
# body: {}
generate_bytes:
  key: nonce     # output key
  length: 32     # number of bytes
```)md"},
    {"encrypt_value", R"md(Encrypt a text with AES-256-GCM. Every setting is a text, markers resolved: `data` is
the text to encrypt itself (not a path into the data: write `a|body::card|`, not `.card`),
`secret_key` the Base64 of a 32-byte key and `nonce` the Base64 of 12 bytes. Keep the key in
an encrypted variable and never encrypt twice with one nonce under one key: take a new one
from `generate_bytes` each time, as below. The result is an object of the Base64 texts
`value`, `nonce` and `tag`, which `decrypt_value` takes back.

## Example
```yaml
# env: CORVANE__CX_VAR__AES_KEY=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
# body: {"card": "4111 1111 1111 1111"}
- name: Nonce
  json_output: {}
  post_transforms:
    - generate_bytes: {key: nonce, length: 12}   # new for every encryption
- name: Seal
  run_when_succeeded: [Nonce]
  input: a|body|
  post_transforms:
    - encrypt_value:
        key: sealed                      # output key for the encrypted result
        data: a|body::card|              # the text to encrypt
        secret_key: a|cx_var::AES_KEY|   # from an encrypted variable
        nonce: a|Nonce::nonce|
    - remove_attributes: [card]
```)md"},
    {"hmac", R"md(Compute an HMAC of a message: the signing counterpart of the `is_valid_hmac`
assertion, for signing webhook deliveries the system sends; the result is then
interpolated into a header. A digest made here verifies under `is_valid_hmac` with
the same `algorithm` and `encoding`.

## Example
```yaml
# env: CORVANE__CX_VAR__WEBHOOK_SECRET=s3cr3t
# body: {"event": "order.paid", "id": 7}
hmac:
  key: signature                    # output key for the digest
  data: a|raw_body|                 # the message to sign, here the body as received
  secret: a|cx_var::WEBHOOK_SECRET| # the signing secret
  algorithm: sha256                 # sha1 | sha256 (default) | sha512
  encoding: hex                     # hex (default) | base64
# -> {"event": "order.paid", "id": 7, "signature": "96d111e584d29fa0d825a17cc306d75b008aa240ed30693180b9c605bf8f4e7d"}
```)md"},
    {"decrypt_value", R"md(Decrypt a value sealed by `encrypt_value` (AES-256-GCM). Decryption is
authenticated: a wrong key, an altered ciphertext or an altered tag fails with an
error instead of returning garbage. Like `encrypt_value`'s, every setting is a text, markers
resolved, not a path into the data: here the three parts come with the request.

## Example
```yaml
# env: CORVANE__CX_VAR__AES_KEY=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
# body: {"sealed": {"value": "czPnKuXU8yq8Yaa6gNhYXLLntg==", "nonce": "AAECAwQFBgcICQoL", "tag": "6n1+7mFMxjIyFZBGSW89yA=="}}
decrypt_value:
  key: plain                           # output key for the decrypted string
  value: a|body::sealed.value|         # the Base64 ciphertext
  nonce: a|body::sealed.nonce|         # the Base64 nonce
  tag: a|body::sealed.tag|             # the Base64 GCM tag
  secret_key: a|cx_var::AES_KEY|       # the key used to encrypt
# -> {"sealed": {"value": "czPnKuXU8yq8Yaa6gNhYXLLntg==", "nonce": "AAECAwQFBgcICQoL", "tag": "6n1+7mFMxjIyFZBGSW89yA=="}, "plain": "4111 1111 1111 1111"}
```)md"},
    {"s3_generate_presigned_url", R"md(Generate a presigned URL for access to a file in S3. Take the access keys from
encrypted variables.

## Example
```yaml
# env: CORVANE__CX_VAR__S3_KEY_ID=AKIAEXAMPLE
# env: CORVANE__CX_VAR__S3_SECRET=example-secret
# body: {"path": "reports/2024-05.pdf"}
s3_generate_presigned_url:
  bucket: uploads
  file_key: a|body::path|                 # the object's key in the bucket
  expiration_secs: 3600                   # lifetime of the URL in seconds
  endpoint: https://s3.amazonaws.com
  region: us-east-1
  access_key_id: a|cx_var::S3_KEY_ID|
  secret_access_key: a|cx_var::S3_SECRET|
  key: file_url                           # output key for the URL
```)md"},
    {"encode_uri", R"md(URI-encode a whole URL string: every byte but letters, digits and
`!#$%&'()*+,-./:;=?@[]_~` becomes `%XX`. The value names a member of the top-level object
(a name, not a path); `{json_path: ..., key: ...}` takes a path instead and writes each
result beside its input, under `key`.

## Example
```yaml
# body: {"url": "https://example.com/a b?q=é"}
encode_uri: url
# -> {"url": "https://example.com/a%20b?q=%C3%A9"}
```)md"},
    {"encode_uri_component", R"md(URI-encode a single component of a URL: every byte but letters, digits and
`!'()*-._~` becomes `%XX`. The value names a member of the top-level object (a name, not
a path); `{json_path: ..., key: ...}` takes a path instead and writes each result beside
its input, under `key`.

## Example
```yaml
# body: {"query": "a b&c/d"}
encode_uri_component: query
# -> {"query": "a%20b%26c%2Fd"}
```)md"},
    {"decode_uri", R"md(URI-decode an encoded URL string. The value names a member of the top-level object
(a name, not a path); `{json_path: ..., key: ...}` takes a path instead and writes each
result beside its input, under `key`.

## Example
```yaml
# body: {"encoded_url": "https://example.com/a%20b?q=%C3%A9"}
decode_uri: encoded_url
# -> {"encoded_url": "https://example.com/a b?q=é"}
```)md"},
    {"decode_uri_component", R"md(URI-decode a single encoded component of a URL. The value names a member of the
top-level object (a name, not a path); `{json_path: ..., key: ...}` takes a path instead
and writes each result beside its input, under `key`.

## Example
```yaml
# body: {"encoded_query": "a%20b%26c%2Fd"}
decode_uri_component: encoded_query
# -> {"encoded_query": "a b&c/d"}
```)md"},
    {"generate_slug", R"md(Generate a URL-friendly slug from a string: lower-case ASCII letters and digits, one
`-` for each run of anything else. The value names a member of the top-level object (a
name, not a path); `{json_path: ..., key: ...}` takes a path instead and writes each slug
beside its input, under `key`.

## Example
```yaml
# body: {"title": "Hello, World!"}
generate_slug: title
# -> {"title": "hello-world"}
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(Transform, TRANSFORM_FIELDS, .docs(kTransformFieldDocs))

}  // namespace corvane::config
