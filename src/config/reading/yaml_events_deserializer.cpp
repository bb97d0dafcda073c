/*
 * Turns a stream of YAML events into visitor calls: a read method peeks at the next event, checks
 * its kind, style and tag against the requested type, and hands the value to the visitor.
 * Sequences, mappings and choices use small access objects that call back into the same
 * deserializer, so nesting is recursion over one shared cursor. State carried between calls is the
 * cursor's position and path, and tag_taken_, which says the next node's local tag has already
 * served as a name. When a visitor succeeds but stops early, the leftovers are still read and
 * become a length error. The innermost location given to a failure is kept.
 */
#include "config/reading/yaml_events_deserializer.hpp"

#include <fmt/format.h>

#include "config/reading/integer_forms.hpp"
#include "config/yaml/scalar.hpp"

namespace corvane::config {
namespace {

using yaml::Event;
using yaml::EventKind;
using yaml::ScalarStyle;

std::unexpected<ReadError> yaml_failure(const yaml::Error& e) { return std::unexpected(located_error(e)); }

// A core tag types a plain, literal or folded scalar; a quoted scalar stays text under any.
bool has_core_tag(const Event& ev, std::string_view tag) { return yaml::core_tag_applies(ev, tag); }

// A tag of the document's own ("!gauge"), which names the alternative of a tagged choice.
bool has_local_tag(const Event& ev) { return ev.tag.size() > 1 && ev.tag.front() == '!'; }

// The tag is not looked at, so a bare `!name` counts as empty too. An empty quoted scalar does
// not, since its style is not Plain.
bool is_empty_plain(const Event& ev) {
  return ev.kind == EventKind::Scalar && ev.style == ScalarStyle::Plain && ev.value.empty();
}

// A plain scalar that stands for null where a value may be left out.
bool is_null_scalar(const Event& ev) {
  if (ev.kind != EventKind::Scalar || ev.style != ScalarStyle::Plain) return false;
  // Under the null tag the text must be a null word; an empty text gets no special treatment here,
  // unlike the untagged case below.
  if (has_core_tag(ev, yaml::tag_null)) return yaml::is_null_word(ev.value);
  if (!ev.tag.empty()) return false;
  return ev.value.empty() || yaml::is_null_word(ev.value);
}

// What a node is called in messages, by what the scalar reads as.
Unexpected describe(const Event& ev, bool tag_taken) {
  switch (ev.kind) {
    case EventKind::SequenceStart: return has_local_tag(ev) && !tag_taken ? Unexpected::enumeration() : Unexpected::seq();
    case EventKind::MappingStart: return has_local_tag(ev) && !tag_taken ? Unexpected::enumeration() : Unexpected::map();
    case EventKind::Scalar: break;
    default: return Unexpected::unit();
  }
  if (has_local_tag(ev) && !tag_taken) return Unexpected::enumeration();
  // Quoted text is a string whatever it spells. A block scalar is one as long as it has no tag;
  // with a tag it goes on to the word and number tests below.
  if (yaml::is_quoted(ev.style) || (ev.style != ScalarStyle::Plain && ev.tag.empty())) {
    return Unexpected::str(ev.value);
  }
  if (ev.value.empty() && ev.tag.empty()) return Unexpected::unit();
  if (yaml::is_null_word(ev.value)) return Unexpected::unit();
  if (auto b = yaml::plain_bool_word(ev.value)) return Unexpected::boolean(*b);
  if (auto i = yaml::parse_integer(ev.value)) {
    if (auto* s = std::get_if<std::int64_t>(&*i)) {
      return *s < 0 ? Unexpected::signed_int(*s) : Unexpected::unsigned_int(static_cast<std::uint64_t>(*s));
    }
    return Unexpected::unsigned_int(std::get<std::uint64_t>(*i));
  }
  if (auto f = yaml::parse_float(ev.value)) return Unexpected::floating(*f);
  return Unexpected::str(ev.value);
}

// Whether a number fits the 64 bits of the signedness a width asks for; widths that do not ask for
// the 64-bit reading take every number. An unsigned number has no minus sign, `-0` included.
bool fits_signedness(const std::variant<std::int64_t, std::uint64_t>& i, std::string_view text,
                     std::string_view width) {
  if (!asks_64_bit_reading(width)) return true;
  const auto* s = std::get_if<std::int64_t>(&i);
  return width_asked(width).starts_with('i') ? s != nullptr : !text.starts_with('-');
}

// Non-negative numbers go to visit_u64 even when stored as int64_t: 7 arrives as visit_u64(7), -7
// as visit_i64(-7). A visitor for a signed field therefore has to accept both calls.
Status visit_integer(const std::variant<std::int64_t, std::uint64_t>& i, Visitor& v) {
  if (auto* s = std::get_if<std::int64_t>(&i)) {
    return *s < 0 ? v.visit_i64(*s) : v.visit_u64(static_cast<std::uint64_t>(*s));
  }
  return v.visit_u64(std::get<std::uint64_t>(i));
}

// Hands out elements until the end event, which it leaves for visit_sequence to consume. The count
// of elements taken is compared there with the real length.
class EventsSeqAccess final : public SeqAccess {
 public:
  explicit EventsSeqAccess(YamlEventsDeserializer& d) : d_(d) {}
  std::expected<bool, ReadError> next_element(Seed seed) override {
    auto ev = d_.cursor().peek();
    if (!ev) return yaml_failure(ev.error());
    if ((*ev)->kind == EventKind::SequenceEnd) return false;
    // The named scope keeps the index in the cursor's path while the seed runs, so a failure
    // inside the element is located under it. Indexes start at 0, and the count goes up even if
    // the seed then fails.
    auto scope = d_.cursor().scoped_index(taken_++);
    if (auto st = seed(d_); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  std::size_t taken() const { return taken_; }

 private:
  YamlEventsDeserializer& d_;
  std::size_t taken_ = 0;
};

// Feeds keys and values to a visitor in strict turns: next_key leaves the cursor on the value, and
// next_value must read it before the next key is asked for. The end event stays for visit_mapping
// to consume.
class EventsMapAccess final : public MapAccess {
 public:
  EventsMapAccess(YamlEventsDeserializer& d, const Event& start) : d_(d), keys_(start) {}
  std::expected<bool, ReadError> next_key(Seed seed) override {
    auto ev = d_.cursor().peek();
    if (!ev) return yaml_failure(ev.error());
    if ((*ev)->kind == EventKind::MappingEnd) return false;
    // The repeat check runs while the key is still the next node, before the seed moves the cursor
    // past it.
    if (auto dup = keys_.add(d_.cursor(), **ev); !dup) return yaml_failure(dup.error());
    // This points into the event and is used in next_value after the cursor has moved on, so
    // events have to outlive the cursor's steps. A key that is a sequence or mapping has no text
    // and leaves the pointer null.
    key_ = (*ev)->kind == EventKind::Scalar ? &(*ev)->value : nullptr;
    ++taken_;
    if (auto st = seed(d_); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  Status next_value(Seed seed) override {
    if (key_) {
      auto scope = d_.cursor().scoped_key(*key_);
      return seed(d_);
    }
    // Without a scalar key there is no name to add to the path, so the value is read under an
    // unknown segment.
    auto scope = d_.cursor().scoped_unknown();
    return seed(d_);
  }
  // Entries the reader did not take are still read, so that their keys are checked too.
  std::expected<std::size_t, ReadError> drain() {
    std::size_t total = taken_;
    for (;;) {
      auto ev = d_.cursor().peek();
      if (!ev) return yaml_failure(ev.error());
      if ((*ev)->kind == EventKind::MappingEnd) return total;
      if (auto dup = keys_.add(d_.cursor(), **ev); !dup) return yaml_failure(dup.error());
      if (auto k = d_.cursor().skip(); !k) return yaml_failure(k.error());
      if (auto v = d_.cursor().skip(); !v) return yaml_failure(v.error());
      ++total;
    }
  }
  std::size_t taken() const { return taken_; }

 private:
  YamlEventsDeserializer& d_;
  yaml::MappingKeys keys_;
  const std::string* key_ = nullptr;
  std::size_t taken_ = 0;
};

// Stands in for a sequence where the document has an empty plain scalar; there are no start and
// end events to walk, so it does not touch the cursor.
class EmptySeqAccess final : public SeqAccess {
 public:
  std::expected<bool, ReadError> next_element(Seed) override { return false; }
  std::optional<std::size_t> size_hint() const override { return 0; }
};

// The mapping counterpart: next_key reports the end straight away, so a visitor that asks for keys
// first does not reach next_value.
class EmptyMapAccess final : public MapAccess {
 public:
  std::expected<bool, ReadError> next_key(Seed) override { return false; }
  Status next_value(Seed) override { return fail("value is missing"); }
  std::optional<std::size_t> size_hint() const override { return 0; }
};

// Reads the content of a choice's alternative: `{name: content}` or `!name content`.
class EventsVariantAccess final : public VariantAccess {
 public:
  explicit EventsVariantAccess(YamlEventsDeserializer& d) : d_(d) {}
  // The content node still has to be consumed, so it is read as a unit with a visitor that accepts
  // nothing else. `{stop: }` passes, while `{stop: 5}` fails with a type error that expects
  // "unit".
  Status unit_variant() override {
    struct UnitVisitor final : Visitor {
      std::string expecting() const override { return "unit"; }
      Status visit_unit() override { return {}; }
    } unit;
    return d_.read_unit(unit);
  }
  // The seed reads the next node as it stands. For `!name content` that is the tagged node itself,
  // which is why tag_taken_ must be set by then.
  Status newtype_variant(Seed seed) override { return seed(d_); }
  Status struct_variant(std::span<const std::string_view> fields, Visitor& v) override {
    // read_struct ignores both name and fields and reads a mapping, so the empty name has no
    // effect.
    return d_.read_struct("", fields, v);
  }

 private:
  YamlEventsDeserializer& d_;
};

}  // namespace

// The flag is set to true because the text already carries its position; locate then passes the
// error through instead of adding a second path and position.
ReadError located_error(const yaml::Error& e) { return ReadError{e.text(), true, std::nullopt}; }

// Gives an error its path and position once. Calls nest, since a container locates what its
// elements return, and the located flag makes the innermost call win. The path is the cursor's at
// the time of the call, so this has to run while the node's scope is still in force.
Status YamlEventsDeserializer::locate(Status st, const yaml::Mark& node) const {
  if (!st && !st.error().located) {
    const yaml::Error located = cursor_.error_at(node, std::move(st.error().message));
    st.error().message = located.text();
    // The message is now part of a longer text, so the stored value is adjusted by the place where
    // the message begins in it.
    st.error().value = moved(st.error().value, located.message_at());
    st.error().located = true;
  }
  return st;
}

// Does not consume the event. Callers keep using the returned event after cursor_.next(), so it
// must stay valid when the cursor moves.
std::expected<const Event*, ReadError> YamlEventsDeserializer::peek() {
  auto ev = cursor_.peek();
  if (!ev) return yaml_failure(ev.error());
  return *ev;
}

// Reads tag_taken_ to choose the description, so callers must not clear the flag first. The event
// is not consumed.
Status YamlEventsDeserializer::type_error(const Event& ev, const Visitor& v) const {
  return locate(std::unexpected(invalid_type(describe(ev, tag_taken_), v.expecting())), ev.start);
}

// Picks the visitor call for read_any. A core tag fixes the type, and text that does not fit it is
// an invalid value, not a fallback to string. Without one, non-plain text is a string, and plain
// text is tried as null, boolean, integer and float in that order, with string last: `12` gives an
// integer, `1.5` a float, `abc` a string.
Status YamlEventsDeserializer::visit_scalar(const Event& ev, Visitor& v) {
  const std::string& text = ev.value;
  if (has_core_tag(ev, yaml::tag_str)) return v.visit_str(text);
  if (has_core_tag(ev, yaml::tag_bool)) {
    if (auto b = yaml::bool_word(text)) return v.visit_bool(*b);
    return std::unexpected(invalid_value(Unexpected::str(text), "a boolean"));
  }
  if (has_core_tag(ev, yaml::tag_int)) {
    if (auto i = yaml::parse_integer(text)) return visit_integer(*i, v);
    return std::unexpected(invalid_value(Unexpected::str(text), "an integer"));
  }
  if (has_core_tag(ev, yaml::tag_float)) {
    // Integer text under the float tag is delivered as an integer, so that whole numbers keep
    // their 64-bit value rather than being rounded to a double.
    if (auto i = yaml::parse_integer(text)) return visit_integer(*i, v);
    if (auto f = yaml::parse_float(text)) return v.visit_f64(*f);
    return std::unexpected(invalid_value(Unexpected::str(text), "a float"));
  }
  if (has_core_tag(ev, yaml::tag_null)) {
    if (yaml::is_null_word(text)) return v.visit_unit();
    return std::unexpected(invalid_value(Unexpected::str(text), "null"));
  }
  if (ev.style != ScalarStyle::Plain) return v.visit_str(text);
  if (text.empty() || yaml::is_null_word(text)) return v.visit_unit();
  if (auto b = yaml::plain_bool_word(text)) return v.visit_bool(*b);
  if (auto i = yaml::parse_integer(text)) return visit_integer(*i, v);
  if (auto f = yaml::parse_float(text)) return v.visit_f64(*f);
  return v.visit_str(text);
}

// Expects the start event to be next and consumes through the matching end event on success. If
// the visitor fails, it returns at once and the cursor stays inside the sequence, so the read
// cannot be resumed from there.
Status YamlEventsDeserializer::visit_sequence(const Event& start, Visitor& v) {
  if (auto open = cursor_.next(); !open) return yaml_failure(open.error());
  EventsSeqAccess access(*this);
  if (auto st = v.visit_seq(access); !st) return st;
  std::size_t total = access.taken();
  for (;;) {
    auto ev = cursor_.peek();
    if (!ev) return yaml_failure(ev.error());
    if ((*ev)->kind == EventKind::SequenceEnd) break;
    if (auto s = cursor_.skip(); !s) return yaml_failure(s.error());
    ++total;
  }
  if (auto close = cursor_.next(); !close) return yaml_failure(close.error());
  // A visitor that stopped early has met a sequence longer than it wanted. With 3 elements and 2
  // taken, the error gives length 3 and expects "sequence of 2 elements", located at the start of
  // the sequence.
  if (total != access.taken()) {
    return locate(std::unexpected(invalid_length(
                      total, fmt::format("sequence of {} element{}", access.taken(), access.taken() == 1 ? "" : "s"))),
                  start.start);
  }
  return {};
}

// Works like visit_sequence, with drain() counting the entries left over. Because leftovers are
// read before the length is judged, a repeated key among them is reported in preference to the
// wrong length.
Status YamlEventsDeserializer::visit_mapping(const Event& start, Visitor& v) {
  if (auto open = cursor_.next(); !open) return yaml_failure(open.error());
  EventsMapAccess access(*this, start);
  if (auto st = v.visit_map(access); !st) return st;
  auto total = access.drain();
  if (!total) return std::unexpected(std::move(total.error()));
  if (auto close = cursor_.next(); !close) return yaml_failure(close.error());
  if (*total != access.taken()) {
    return locate(std::unexpected(invalid_length(
                      *total, fmt::format("map containing {} entr{}", access.taken(), access.taken() == 1 ? "y" : "ies"))),
                  start.start);
  }
  return {};
}

Status YamlEventsDeserializer::visit_empty_seq(Visitor& v) {
  // The empty scalar is consumed first, as the access object below does not move the cursor.
  if (auto s = cursor_.next(); !s) return yaml_failure(s.error());
  EmptySeqAccess access;
  return v.visit_seq(access);
}

Status YamlEventsDeserializer::visit_empty_map(Visitor& v) {
  if (auto s = cursor_.next(); !s) return yaml_failure(s.error());
  EmptyMapAccess access;
  return v.visit_map(access);
}

// `!name content`: the tag names the alternative and the node itself is its content.
Status YamlEventsDeserializer::visit_tagged_enum(const Event& ev, Visitor& v) {
  struct TaggedAccess final : EnumAccess {
    TaggedAccess(YamlEventsDeserializer& d, std::string_view name) : d(d), name(name), content(d) {}
    std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
      StrDeserializer n(name);
      if (auto st = seed(n); !st) return std::unexpected(std::move(st.error()));
      // Set after the name was accepted and just before the content is read. Otherwise read_any or
      // read_enum would see the same tag again and start the same choice over.
      d.set_tag_taken(true);
      return &content;
    }
    YamlEventsDeserializer& d;
    std::string_view name;
    EventsVariantAccess content;
  } access(*this, std::string_view(ev.tag).substr(1));
  auto st = v.visit_enum(access);
  // Clears the flag even if the visitor failed or did not read the content, so that it cannot leak
  // to a later node.
  tag_taken_ = false;
  return st;
}

Status YamlEventsDeserializer::read_any(Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  if (has_local_tag(e) && !tag_taken_) return locate(visit_tagged_enum(e, v), e.start);
  // Cleared before descending, because the flag concerns this node alone. In `!a [!b 1]` the outer
  // tag is used up, but `!b` must still be seen as a tag of its own.
  tag_taken_ = false;
  switch (e.kind) {
    case EventKind::SequenceStart: return locate(visit_sequence(e, v), e.start);
    case EventKind::MappingStart: return locate(visit_mapping(e, v), e.start);
    default: break;
  }
  if (auto s = cursor_.next(); !s) return yaml_failure(s.error());
  return locate(visit_scalar(e, v), e.start);
}

// Consumes the node only once its text has proved to be a boolean word. Any other content is a
// type error that leaves the cursor on the node, described by what it reads as.
Status YamlEventsDeserializer::read_bool(Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  // An untagged scalar is a boolean only when plain; under the boolean tag a block scalar is too.
  const bool may_be_bool = e.kind == EventKind::Scalar &&
                           (has_core_tag(e, yaml::tag_bool) || (e.style == ScalarStyle::Plain && e.tag.empty()));
  if (may_be_bool) {
    if (auto b = yaml::bool_word(e.value)) {
      tag_taken_ = false;
      if (auto s = cursor_.next(); !s) return yaml_failure(s.error());
      return locate(v.visit_bool(*b), e.start);
    }
  }
  return type_error(e, v);
}

// Accepts an untagged plain scalar or one under the integer tag, so a quoted "5" is refused. The
// width matters only to fits_signedness; narrower ranges are left to the visitor, which receives
// the full 64-bit number.
Status YamlEventsDeserializer::read_integer(std::string_view width, Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  const bool may_be_int = e.kind == EventKind::Scalar &&
                          (has_core_tag(e, yaml::tag_int) || (e.style == ScalarStyle::Plain && e.tag.empty()));
  if (may_be_int) {
    // The field's own reader judges the range: out of range is a wrong value, in every source,
    // unless the field reads its number into 64 bits of its signedness first
    // (integer_forms.hpp): a number those bits cannot hold is then a value of the wrong kind.
    if (auto i = yaml::parse_integer(e.value); i && fits_signedness(*i, e.value, width)) {
      tag_taken_ = false;
      if (auto n = cursor_.next(); !n) return yaml_failure(n.error());
      return locate(visit_integer(*i, v), e.start);
    }
  }
  return type_error(e, v);
}

// Plain scalars may be untagged or carry the float or integer tag; a block scalar needs the float
// tag. Integers are tried first, so `3` reaches the visitor through visit_u64(3) and `1.5` through
// visit_f64, and a visitor for a float field has to take both.
Status YamlEventsDeserializer::read_f64(Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  const bool may_be_number =
      e.kind == EventKind::Scalar &&
      (e.style == ScalarStyle::Plain ? (e.tag.empty() || has_core_tag(e, yaml::tag_float) || has_core_tag(e, yaml::tag_int))
                                     : has_core_tag(e, yaml::tag_float));
  if (may_be_number) {
    if (auto i = yaml::parse_integer(e.value)) {
      tag_taken_ = false;
      if (auto n = cursor_.next(); !n) return yaml_failure(n.error());
      return locate(visit_integer(*i, v), e.start);
    }
    if (auto f = yaml::parse_float(e.value)) {
      tag_taken_ = false;
      if (auto n = cursor_.next(); !n) return yaml_failure(n.error());
      return locate(v.visit_f64(*f), e.start);
    }
  }
  return type_error(e, v);
}

// Takes the text of a scalar without looking at style or tag, so `true`, `~` and an empty value
// arrive as the text written. Sequences and mappings are type errors.
Status YamlEventsDeserializer::read_str(Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  if (e.kind != EventKind::Scalar) return type_error(e, v);
  tag_taken_ = false;
  if (auto n = cursor_.next(); !n) return yaml_failure(n.error());
  return locate(v.visit_str(e.value), e.start);
}

// Decides between none and some without consuming a present value, so the inner reader starts on
// the same node. `key:` and `key: ~` give none; `key: ""` is quoted and gives some. After a tag
// that named an alternative, the node goes to visit_some even when it is empty, and tag_taken_
// stays set for the inner reader.
Status YamlEventsDeserializer::read_option(Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  if (e.kind == EventKind::Scalar && !tag_taken_ && e.style == ScalarStyle::Plain) {
    // Tested before is_null_scalar, which would merely answer false here and let `!!null 5`
    // through to visit_some as a present value.
    if (has_core_tag(e, yaml::tag_null) && !yaml::is_null_word(e.value)) {
      return locate(std::unexpected(invalid_value(Unexpected::str(e.value), "null")), e.start);
    }
    if (is_null_scalar(e)) {
      if (auto n = cursor_.next(); !n) return yaml_failure(n.error());
      return locate(v.visit_none(), e.start);
    }
  }
  return v.visit_some(*this);
}

Status YamlEventsDeserializer::read_unit(Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  if (e.kind != EventKind::Scalar) return type_error(e, v);
  // Without the null tag, the scalar must be untagged or have a tag already used as a name, and be
  // empty or a null word. A bare `!stop` read as a choice passes this way: its tag is taken and
  // its text is empty.
  const bool is_null = e.style == ScalarStyle::Plain &&
                       (has_core_tag(e, yaml::tag_null) ? yaml::is_null_word(e.value)
                                                        : (tag_taken_ || e.tag.empty()) &&
                                                              (e.value.empty() || yaml::is_null_word(e.value)));
  if (!is_null) {
    // Only the null tag's own refusal names null; any other content is of the wrong kind for
    // the unit the reader expects (a word's content in `{word: content}` or `!word content`).
    if (e.style == ScalarStyle::Plain && has_core_tag(e, yaml::tag_null)) {
      return locate(std::unexpected(invalid_value(Unexpected::str(e.value), "null")), e.start);
    }
    auto st = type_error(e, v);
    tag_taken_ = false;
    return st;
  }
  tag_taken_ = false;
  if (auto n = cursor_.next(); !n) return yaml_failure(n.error());
  return locate(v.visit_unit(), e.start);
}

// An empty plain scalar is read as an empty sequence, so `list:` gives no elements. A written null
// such as `list: ~` is not empty text and is a type error.
Status YamlEventsDeserializer::read_seq(Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  if (e.kind == EventKind::SequenceStart || is_empty_plain(e)) {
    tag_taken_ = false;
    return locate(e.kind == EventKind::SequenceStart ? visit_sequence(e, v) : visit_empty_seq(v), e.start);
  }
  // Described before the tag is forgotten: content under a tag that named an alternative is
  // named by its own kind.
  auto st = type_error(e, v);
  tag_taken_ = false;
  return st;
}

// Follows the same rule as read_seq: `section:` is an empty mapping, while `section: ~` is
// refused.
Status YamlEventsDeserializer::read_map(Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  if (e.kind == EventKind::MappingStart || is_empty_plain(e)) {
    tag_taken_ = false;
    return locate(e.kind == EventKind::MappingStart ? visit_mapping(e, v) : visit_empty_map(v), e.start);
  }
  // Described before the tag is forgotten: content under a tag that named an alternative is
  // named by its own kind.
  auto st = type_error(e, v);
  tag_taken_ = false;
  return st;
}

// The field names are not used, so unknown or absent fields are for the visitor to judge.
Status YamlEventsDeserializer::read_struct(std::string_view, std::span<const std::string_view>, Visitor& v) {
  return read_map(v);
}

// Accepts three spellings of a choice: `!name content`, a bare `name`, and `{name: content}`. A
// tag that already named an outer choice is skipped, so `!outer {inner: 1}` read as a choice
// within a choice takes the mapping form with the name "inner".
Status YamlEventsDeserializer::read_enum(std::string_view, std::span<const std::string_view>, Visitor& v) {
  auto ev = peek();
  if (!ev) return std::unexpected(std::move(ev.error()));
  const Event& e = **ev;
  if (has_local_tag(e) && !tag_taken_) return locate(visit_tagged_enum(e, v), e.start);
  tag_taken_ = false;
  if (e.kind == EventKind::SequenceStart) {
    return locate(std::unexpected(invalid_type(Unexpected::seq(), "a YAML tag starting with '!'")), e.start);
  }
  if (e.kind == EventKind::Scalar) {
    // The scalar itself names an alternative without content.
    struct ScalarAccess final : EnumAccess, VariantAccess {
      explicit ScalarAccess(YamlEventsDeserializer& d) : d(d) {}
      std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
        // The name is read from the cursor, which consumes the scalar. That is why unit_variant
        // below has nothing left to read.
        if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
        return this;
      }
      Status unit_variant() override { return {}; }
      Status newtype_variant(Seed) override {
        return std::unexpected(invalid_type(Unexpected::unit_variant(), "newtype variant"));
      }
      Status struct_variant(std::span<const std::string_view>, Visitor&) override {
        return std::unexpected(invalid_type(Unexpected::unit_variant(), "struct variant"));
      }
      YamlEventsDeserializer& d;
    } access(*this);
    return locate(v.visit_enum(access), e.start);
  }
  // {name: content}: one entry whose key names the alternative; like every mapping it refuses a
  // repeated key.
  if (auto open = cursor_.next(); !open) return yaml_failure(open.error());
  yaml::MappingKeys keys(e);
  struct MapForm final : EnumAccess {
    MapForm(YamlEventsDeserializer& d, yaml::MappingKeys& keys) : d(d), keys(keys), content(d) {}
    std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
      // The opening event is already consumed, so the next node is the first key or the end of an
      // empty mapping.
      auto key = d.cursor().peek();
      if (!key) return yaml_failure(key.error());
      const Event& k = **key;
      if (k.kind == EventKind::MappingEnd) return std::unexpected(invalid_length(0, "map containing 1 entry"));
      if (auto dup = keys.add(d.cursor(), k); !dup) return yaml_failure(dup.error());
      if (k.kind != EventKind::Scalar) {
        // Located at the key, not at the mapping. The unwrapping with error() is needed because
        // locate returns a Status while this method returns another expected type.
        return std::unexpected(d.locate(std::unexpected(invalid_type(describe(k, false), "string")), k.start).error());
      }
      if (auto n = d.cursor().next(); !n) return yaml_failure(n.error());
      StrDeserializer name(k.value);
      if (auto st = seed(name); !st) return std::unexpected(d.locate(std::move(st), k.start).error());
      // The alternative's content is read under its name.
      d.cursor().push_key(k.value);
      pushed = true;
      return &content;
    }
    YamlEventsDeserializer& d;
    yaml::MappingKeys& keys;
    EventsVariantAccess content;
    bool pushed = false;
  } access(*this, keys);
  auto st = v.visit_enum(access);
  // Popped on failure as well, but only if variant got as far as pushing. It comes before locate,
  // so an error still without a place gets the path of the mapping rather than that of the
  // alternative.
  if (access.pushed) cursor_.pop();
  if (!st) return locate(std::move(st), e.start);
  // Starts at 1 for the entry the visitor has read, which relies on a successful visitor having
  // taken both name and content. `{a: 1, b: 2}` ends with a total of 2 and is refused, after the
  // content of `a` was read.
  std::size_t total = 1;
  for (;;) {
    auto next = cursor_.peek();
    if (!next) return yaml_failure(next.error());
    if ((*next)->kind == EventKind::MappingEnd) break;
    if (auto dup = keys.add(cursor_, **next); !dup) return yaml_failure(dup.error());
    if (auto k = cursor_.skip(); !k) return yaml_failure(k.error());
    if (auto val = cursor_.skip(); !val) return yaml_failure(val.error());
    ++total;
  }
  if (auto close = cursor_.next(); !close) return yaml_failure(close.error());
  if (total != 1) return locate(std::unexpected(invalid_length(total, "map containing 1 entry")), e.start);
  return {};
}

// Records where the next node starts so that locate_value can point there after the node has been
// consumed. If the peek fails, a default position is returned, since this method cannot report an
// error.
Deserializer::ValueStart YamlEventsDeserializer::value_start() {
  auto ev = cursor_.peek();
  if (!ev) return {};
  return {(*ev)->start.line, (*ev)->start.column, (*ev)->start.offset};
}

Status YamlEventsDeserializer::locate_value(Status st, const ValueStart& start) {
  return locate(std::move(st), yaml::Mark{start.line, start.column, start.offset});
}

// Skips the whole node, children included, and drops the tag flag with it so that the following
// node's tag is looked at afresh.
Status YamlEventsDeserializer::read_ignored_any(Visitor& v) {
  tag_taken_ = false;
  if (auto s = cursor_.skip(); !s) return yaml_failure(s.error());
  return v.visit_unit();
}

}  // namespace corvane::config
