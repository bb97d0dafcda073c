/*
 * Documents the capture settings: the window's fields, the modes, and the setting that accepts
 * either form. The three mode texts stand in the order of the words off, errors, all in the
 * header, so a new mode needs its text at the matching position.
 */
#include "config/types/capture.hpp"

namespace corvane::config {

namespace {

// `mode` has no entry here; its words are described by capture_mode_schema.
constexpr std::pair<std::string_view, std::string_view> kCaptureWindowFieldDocs[] = {
    {"for_minutes", "Switch off this many minutes after the window opens."},
    {"for_runs", "Switch off after this many runs."},
};

}  // namespace

CORVANE_RECORD_INFO(CaptureWindow, CAPTURE_WINDOW_FIELDS, .docs(kCaptureWindowFieldDocs))

const SchemaDocs capture_mode_schema{
    "",
    "How much of a run to record.",
    {"Record nothing. The fleet-wide default.",
     R"md(Record failed runs only.

This is the mode worth defaulting to when capture is wanted at all: the volume then
tracks the error rate rather than throughput, so a healthy system at a million runs
an hour writes almost nothing, and generating capture load requires generating
failures, which the request rate limiter already governs. Successes are already
counted in metrics; a stored row adds nothing a metric does not.)md",
     "Record successful runs too. The expensive mode."}};

// The last list is empty, so the two alternatives have no texts of their own and the description
// covers both.
const SchemaDocs CaptureSetting::schema_docs{
    "",
    R"md(`capture:` on an interface: a mode, or a mode that switches itself off.

The window form keeps the resting state of the whole fleet at capture off, however
many people switch capture on: permanent capture stays an explicit choice rather than
the easy path.

## Example
```yaml
capture: errors

# or, switching itself off at whichever limit comes first:
capture:
  mode: all
  for_minutes: 30
  for_runs: 500
```)md",
    {}};

}  // namespace corvane::config
