/*
 * Documents the retry policy of an action: the Retry record, its eight fields and the Jitter
 * words. The waiting, suspending and matching described here happen in the action runner, while
 * the record only carries the settings. Unset fields stay empty in it, so the defaults stated in
 * these texts have to be kept in step with the runner by hand.
 */
#include "config/types/retry.hpp"

namespace corvane::config {

namespace {

// In the example, 40 attempts have 39 waits between them, and 39 × 60000 ms is 39 minutes; the
// time the attempts themselves take comes on top, hence "up to 40 minutes" as a round figure.
constexpr std::string_view kRetryDoc = R"md(Try an action again when it fails.

Retry is also the way to poll. An upstream job that is still running answers 200 with a
status that is not done, which is a success as far as HTTP is concerned; pairing
`retry` with an `assert` that fails until the job reports it has finished makes the
action repeat until the answer changes, not only after an error.

A poll is a series of short waits whose total is long. Once the waits add up past
`CORVANE__MAX_DELAY_SECS`, the run is suspended between attempts instead of sleeping
through them: it is parked in the durable store, the request is closed, and the
scheduler resumes the run for the next attempt. A job that finishes quickly never
touches the store; one that does not is polled for as long as attempts × delay allows,
without holding anything open. The budget is spent across resumes, not restarted by
them, so a job that never finishes still stops.

Suspending needs a durable store: managed mode has one, a self-hosted server needs
`CORVANE__DATABASE_URL`. Without one the waits happen in process.

## Example
```yaml
# Poll a render every minute for up to 40 minutes, suspending between attempts
assert:
  tests:
    - value: body.status
      is_equal_to: "completed"
retry:
  attempts: 40
  delay: 60000
```)md";

// By these texts, `attempts: 4` with `delay: 1000` and `exponential_backoff` gives three waits of
// 1000, 2000 and 4000 ms before jitter, and a `max_delay` of 3000 cuts the last to 3000. Leaving
// `on` unset with `except: [429]` still retries 408, 500, 502, 503, 504 and transport failures,
// because `except` is subtracted from the default set as well. Both `delay` and `max_delay` are in
// milliseconds.
constexpr std::pair<std::string_view, std::string_view> kRetryFieldDocs[] = {
    {"attempts", R"md(How many times the action is attempted in total, the first try included. `1` means
no retry, which is also how an action without `retry` behaves.)md"},
    {"delay", R"md(Milliseconds to wait between attempts. With `exponential_backoff` it is the base the
wait grows from rather than a fixed pause.)md"},
    {"exponential_backoff", R"md(Double the wait after each failed attempt instead of using `delay` unchanged. Worth
setting against an upstream that is rate limiting or overloaded, where retrying at a
fixed interval keeps the pressure on.)md"},
    {"on", R"md(Which failures are retried. Accepts status codes (`429`), classes (`5xx`), `any`, and
the transport classes `timeout` and `connect`. When unset, the default set applies:
408, 429, 500, 502, 503 and 504 plus transport failures, the intersection of what
common retry libraries and cloud SDKs treat as transient. A 400 or a 401 never
succeeds on a second attempt, so repeating it only wastes the upstream's capacity and
your own.)md"},
    {"except", R"md(Subtracted from whatever `on` resolves to, the default set included: carve out an
exception without restating the whole list.)md"},
    {"respect_retry_after", R"md(Honour a `Retry-After` response header when the upstream sends one (RFC 9110
§10.2.3), in preference to the computed backoff. Default `true`: a server that says
when to come back knows better than a fixed curve.)md"},
    {"jitter", R"md(Randomisation applied to the computed backoff. Default `full` (full jitter): without
it, every client that failed together retries together, and the recovering upstream
is hit by the same synchronised wave that brought it down.)md"},
    {"max_delay", R"md(Upper bound of a single wait, in milliseconds. Without it, exponential backoff on a
late attempt can schedule a wait longer than any caller is willing to hold for.)md"},
};

}  // namespace

// The Jitter texts that follow are given in the order of the enum and of its words in the header,
// `full` then `none`. A new enumerator needs its word and its text at the same position, or the
// descriptions end up on the wrong words.
CORVANE_RECORD_INFO(Retry, RETRY_FIELDS, .doc(kRetryDoc).docs(kRetryFieldDocs))

const SchemaDocs jitter_schema{
    "",
    "How much randomisation is applied to a retry delay.",
    {R"md(Sleep a random duration between 0 and the computed backoff ("full jitter"). Default.)md",
     R"md(Sleep exactly the computed backoff: predictable, and it synchronises clients.)md"}};

}  // namespace corvane::config
