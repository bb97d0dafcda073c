// Reads arbitrary text into events and walks it with a cursor the way record readers do, checking
// that the event links hold and that every failure is a decorated error, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/yaml/cursor.hpp"
#include "config/yaml/events.hpp"

namespace {

using namespace corvane::yaml;

void check(bool ok) {
  if (!ok) std::abort();
}

// Each container start must point forward to its own kind of end event, and events other than
// starts and aliases must point to themselves. For "[a]" the links are 0 to 2, 1 to 1 and 2 to 2.
void check_links(const Document& doc, std::size_t size) {
  const auto& ev = doc.events;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    const Event& e = ev[i];
    check(e.start.offset <= size && e.end.offset <= size && e.start.line >= 1 &&
          e.start.column >= 1);
    switch (e.kind) {
      case EventKind::MappingStart:
      case EventKind::SequenceStart: {
        check(e.end_index > i && e.end_index < ev.size());
        const EventKind end =
            e.kind == EventKind::MappingStart ? EventKind::MappingEnd : EventKind::SequenceEnd;
        check(ev[e.end_index].kind == end);
        break;
      }
      case EventKind::Alias:
        check(e.target == no_index || (e.target < i && ev[e.target].anchor == e.value));
        // A recursive alias stands inside the container it names, so that container must end after
        // the alias.
        check(!e.recursive || ev[e.target].end_index > i);
        break;
      default: check(e.end_index == i);
    }
  }
  // The first event is the root node and its span covers the whole list; the caller has already
  // ruled out an empty list.
  check(ev[0].end_index == ev.size() - 1);
}

// Consumes exactly one node: a single event for a scalar, or everything through the matching end
// event for a container.
std::expected<void, Error> walk(Cursor& c) {
  auto ev = c.next();
  if (!ev) return std::unexpected(ev.error());
  const Event& e = **ev;
  if (e.kind == EventKind::Scalar) return {};
  const bool mapping = e.kind == EventKind::MappingStart;
  // An Alias event coming out of next() would abort here.
  check(mapping || e.kind == EventKind::SequenceStart);
  MappingKeys keys(e);
  for (std::size_t i = 0;; ++i) {
    auto next = c.peek();
    if (!next) return std::unexpected(next.error());
    if ((*next)->kind == EventKind::MappingEnd || (*next)->kind == EventKind::SequenceEnd) break;
    if (!mapping) {
      auto scope = c.scoped_index(i);
      if (auto r = walk(c); !r) return r;
      continue;
    }
    if (auto r = keys.add(c, **next); !r) return r;
    const bool text_key = (*next)->kind == EventKind::Scalar;
    // Copied before the key is consumed, because the value's scope needs it afterwards.
    const std::string key = text_key ? (*next)->value : std::string();
    // Alternate between reading and skipping keys so both paths run.
    auto r = (i % 2) ? c.skip() : walk(c);
    if (!r) return r;
    auto scope = text_key ? c.scoped_key(key) : c.scoped_unknown();
    // Together with the key's choice, six entries cover all four pairings: entry 0 walks both, 1
    // skips the key, 2 skips the value, 5 skips both.
    if (auto v = (i % 3 == 2) ? c.skip() : walk(c); !v) return v;
  }
  auto end = c.next();
  if (!end) return std::unexpected(end.error());
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = read_events(text);
  if (!doc) {
    check(!doc.error().text().empty());
    return 0;
  }
  check(!doc->events.empty());
  check_links(*doc, size);
  Cursor c(*doc, Limits{.max_depth = 64});
  auto r = walk(c);
  if (r) {
    // Only a full walk must leave the cursor at the end with no open depth or path; an error may
    // stop it anywhere.
    check(c.at_end() && c.depth() == 0 && c.path().empty());
  } else {
    check(!r.error().text().empty());
  }
  return 0;
}
