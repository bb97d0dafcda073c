/*
 * Documents the settings that forward a streaming action's chunks and the word list of possible
 * targets. The field texts reach the StreamOut record through the record macro, while the target
 * texts are reached by the address that the word list in the header takes.
 */
#include "config/types/stream_out.hpp"

namespace corvane::config {

namespace {

// The defaults of 50 ms and 200 characters are prose here and are not set by the field list, so
// they must be kept equal to what the forwarder applies. The rate named in the text follows from
// the first: 1000 / 50 = 20 flushes a second.
constexpr std::pair<std::string_view, std::string_view> kStreamOutFieldDocs[] = {
    {"from", R"md(Name of the action whose stream is forwarded. It must be an action of this interface
that reads an event stream; anything else forwards nothing.)md"},
    {"to", "Where the chunks go. `channel` is the only target."},
    {"channel", R"md(The channel key or keys to publish to: a string, an array, or an `a|...` marker that
resolves to either, the same shape `ws_publish` takes. Required when `to` is `channel`.)md"},
    {"flush_ms", R"md(Flush the buffer after this many milliseconds. Default 50.

Publishing per token is not viable: one publish fans out to one HTTP call per peer
holding a subscriber, so a completion of 500 tokens would cost 500 calls per peer.
Batching at about 20 flushes a second reads as smooth in a user interface and cuts the
calls by two orders of magnitude.)md"},
    {"flush_chars", R"md(Flush early once this many characters are buffered, so a fast stream does not sit
waiting on the timer. Default 200. An event counts by its JSON.)md"},
};

}  // namespace

// Passes field texts only; the record gets no description of its own here.
CORVANE_RECORD_INFO(StreamOut, STREAM_OUT_FIELDS, .docs(kStreamOutFieldDocs))

const SchemaDocs stream_target_schema{
    "",
    R"md(Where a streaming action's chunks are forwarded.

The stream target and `respond` are two settings because streaming to a channel and
returning the response early are independent choices: a server-sent-events response
streams while holding the request open, so folding "detach" into "stream" would make
that combination impossible to express.)md",
    {R"md(Publish each batch to a realtime channel. Subscribers receive the batches live, each
`{"seq", "delta", "done"}` with the text in `delta` and, when the stream is no chat
completion or carries other events, those events in `events`; the HTTP response is
unchanged.)md"}};

}  // namespace corvane::config
