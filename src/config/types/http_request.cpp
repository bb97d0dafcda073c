#include "config/types/http_request.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kHttpRequestFieldDocs[] = {
    {"url", R"md(The URL to call. Interpolation applies, so the URL can be built from earlier steps or
variables:

```yaml
url: https://api.example.com/users/a|params::id|
```)md"},
    {"expect_status", R"md(Which response statuses count as a successful action. Unset means `2xx`, so a 4xx or
5xx response fails the action: this is what lets `retry`, `run_when_failed` and
`http_code_inherit_error` act on a failing upstream. Accepts a class (`2xx`), an exact
code (`404`), a list (`[2xx, 404]`), or `any`, which restores the earlier behaviour in
which the status was only data. A failed action still carries its status, headers and
body, so an error branch can read them.)md"},
    {"idempotency", R"md(Send an idempotency key with the request, so a retry cannot be processed twice. The
engine sends the same key on every attempt of one action execution; a config cannot
do this itself, since interpolating `a|uuid|` would produce a new key per attempt and
so a second charge.)md"},
    {"digest_auth_user", "User name for HTTP Digest authentication."},
    {"digest_auth_pass", R"md(Password for HTTP Digest authentication. Reference a secret or variable (such as
`a|secret::upstream::pass|`) instead of writing it into the config.)md"},
    {"user", "User name for HTTP Basic authentication."},
    {"pass", R"md(Password for HTTP Basic authentication. As with Digest, reference a secret.)md"},
    {"proxy", "Send the request through an HTTP proxy."},
    {"headers", R"md(Request headers. Values interpolate, which is how a token is passed without writing it
into the config:

```yaml
headers:
  content-type: application/json
  authorization: Bearer a|cx_var::API_TOKEN|
```)md"},
    {"body", R"md(Request body. A mapping is sent as its compact JSON, without a `content-type` header of
its own: set `headers: {content-type: application/json}` for a service that reads the type. A
string is sent unchanged, for a pre-rendered payload.)md"},
    {"base64_bytes", R"md(Raw bytes, written in Base64 and decoded before sending, for binary uploads that are
not multipart.)md"},
    {"method", R"md(HTTP method; unset means `POST` when `body` is set, else `GET`. A string rather than a
closed set: the engine passes it through as a token, so an extension method a private API
expects still works.)md"},
    {"data_type", "How to encode the body and read the response. Inferred when unset."},
    {"bearer_auth", R"md(Token for `Authorization: Bearer`. Reference a secret or variable (such as
`a|cx_var::API_TOKEN|`) instead of writing the token into the config.)md"},
    {"multipart", R"md(A flat list of parts for a `multipart/form-data` request, one form part per entry.
Whether a part is text or binary follows from the source field it sets: `value` gives
a plain text part, `b64` a binary part decoded from Base64, `file_path` a binary part
read from disk (not allowed in managed/hosted mode). `filename` and `mime` are always
optional; on a binary part without `mime` the type is guessed from the extension of
`filename`, falling back to `application/octet-stream`.

```yaml
multipart:
  - name: image
    b64: a|previous_action::body.image.data|
    filename: photo.png   # optional: sent as the Content-Disposition filename
    mime: image/png       # optional: guessed from the filename when absent
  - name: model
    value: gpt-image-1
  - name: prompt
    value: a watercolour lighthouse
```)md"},
    {"multipart_form", "Deprecated: use `multipart` instead."},
    {"multipart_files", "Deprecated: use `multipart` instead."},
    {"stream", R"md(Read the response as a server-sent event stream and reassemble it, instead of waiting
for the whole body. Set it when you ask the endpoint to stream (for an OpenAI-shaped
API, `"stream": true` in the request body); a `text/event-stream` response is detected
and streamed even without it, so the flag only makes the choice explicit. The
reassembled result has the same shape a non-streaming call returns (for an
OpenAI-shaped API, `body.choices[0].message.content`), so a config does not change when
streaming is turned on. Only a chat-completion stream is reassembled: any other stream's
body is the list of its events (`event`, `id` and `data`, see
[HTTP actions](http.md#event-streams)).

The reason to stream is not speed. A provider under load may hold the connection open
and send nothing (one documents silences of up to ten minutes for non-streaming
requests), which cannot be told from a hang; a stream keeps arriving, so
`idle_timeout` can tell "still working" from "stopped".

## Example
```yaml
stream: true
idle_timeout: "20s"
```)md"},
    {"idle_timeout", R"md(Fail the request when no bytes arrive for this long, measured from the last byte
received rather than from the start of the request. `timeout` is the absolute ceiling
of a request and ends one that is still making progress; `idle_timeout` ends only one
that has stalled. Use both: `idle_timeout` to catch a hang quickly, `timeout` so a slow
drip cannot run forever. It applies only to a streamed response, since a buffered read
has no per-chunk timing.

## Example
```yaml
idle_timeout: "20s"
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(HttpRequest,
                    HTTP_REQUEST_FIELDS, .module_name("http").docs(kHttpRequestFieldDocs))

}  // namespace corvane::config
