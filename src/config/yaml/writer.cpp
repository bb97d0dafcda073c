/*
 * Turns values into YAML text by feeding libyaml's emitter one event at a time. Each node call on
 * Writer checks ready(), builds an event and emits it; the output collects in Impl::out until
 * finish() hands it over. The first failure is stored and blocks whatever follows. The write()
 * overloads walk a parsed value or a JSON value recursively over the same Writer calls, and
 * to_yaml() wraps one such walk in a document of its own.
 */
#include "config/yaml/writer.hpp"

#include <yaml.h>

#include <boost/json/value.hpp>
#include <climits>
#include <optional>
#include <string>

#include "config/yaml/scalar.hpp"

namespace corvane::yaml {
namespace {

// Characters that may start a YAML indicator, a comment, an anchor, a tag or a directive.
constexpr std::string_view leading_indicators = "-?:,[]{}#&*!|>'\"%@`";

// Works on bytes: those of multi-byte UTF-8 characters are 0x80 or above, so the plain control
// test cannot hit them. A tab counts as a control character even where line feeds are allowed.
bool has_control_or_break(std::string_view s, bool allow_line_feed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' && allow_line_feed) continue;
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls and NEL (U+0080..U+009F), BOM, line and paragraph separators.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    if (s.substr(i, 3) == "\xEF\xBB\xBF" || s.substr(i, 3) == "\xE2\x80\xA8" ||
        s.substr(i, 3) == "\xE2\x80\xA9") {
      return true;
    }
  }
  return false;
}

// Errs towards quoting: -x is valid YAML unquoted, but is refused for its first character.
bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  if (!resolve_plain(s).is_string()) return false;
  // Boolean words stay quoted too: a boolean field read from YAML text would take them as one.
  if (bool_word(s)) return false;
  if (s == "<<") return false;  // a merge key where it stands as a key
  if (leading_indicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.starts_with("...")) return false;
  // Unquoted, "a: b" would read back as a mapping, and "a #b" as just "a" followed by a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return false;
  return !has_control_or_break(s, false);
}

bool literal_candidate(std::string_view s) {
  return s.find('\n') != std::string_view::npos && !has_control_or_break(s, true);
}

int append_output(void* data, unsigned char* buffer, std::size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// The emitter writes local tags ("!x") and core tags ("!!x") in their short form, where a flow
// indicator would end the tag early when read back; such a tag is refused rather than written
// wrongly. Other tags are written verbatim ("!<...>"), where the indicators are allowed.
bool writable_tag(std::string_view tag) {
  constexpr std::string_view core_prefix = "tag:yaml.org,2002:";
  // The core prefix holds a comma itself, so it is cut off before the search; otherwise every core
  // tag would be refused.
  if (tag.starts_with(core_prefix)) tag.remove_prefix(core_prefix.size());
  else if (!tag.starts_with('!')) return true;
  return tag.find_first_of(",[]{}") == std::string_view::npos;
}

// Null tells libyaml that there is no tag. The pointer leads into the argument, which must outlive
// the call it is passed to.
yaml_char_t* tag_ptr(const std::string& tag) {
  return tag.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag.c_str()));
}

}  // namespace

struct Writer::Impl {
  // The emitter keeps a pointer to out, so an Impl must stay at the address where it was built;
  // Writer holds it by unique_ptr.
  yaml_emitter_t emitter{};
  std::string out;
  std::optional<Error> failed;
  bool finished = false;

  Impl() {
    yaml_emitter_initialize(&emitter);
    yaml_emitter_set_output(&emitter, append_output, &out);
    yaml_emitter_set_indent(&emitter, 2);
    yaml_emitter_set_width(&emitter, -1);
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_break(&emitter, YAML_LN_BREAK);
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    // A constructor cannot return an error, so a failure here stays in failed and comes back from
    // the first call on the writer.
    if (emit(e)) {
      yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
      emit(e);
    }
  }
  ~Impl() { yaml_emitter_delete(&emitter); }

  // Hands the event to the emitter (which takes it over, or frees it on failure).
  bool emit(yaml_event_t& e) {
    // libyaml holds start events back until it has seen what follows, which is how it knows to
    // write {} or []. An error may therefore show up on a later call than the one that queued the
    // event.
    if (!yaml_emitter_emit(&emitter, &e)) {
      fail(emitter.problem ? emitter.problem : "YAML emitter error");
      return false;
    }
    return true;
  }

  void fail(std::string message) {
    if (!failed) failed = Error::plain(std::move(message));
  }

  std::expected<void, Error> result() const {
    if (failed) return std::unexpected(*failed);
    return {};
  }

  // A stored failure takes precedence over the finished state, so calls after a failed finish()
  // repeat the real cause.
  std::expected<void, Error> ready() const {
    if (!failed && finished) return std::unexpected(Error::plain("document already finished"));
    return result();
  }

  std::expected<void, Error> scalar(std::string_view text, std::string_view tag_view,
                                    yaml_scalar_style_t style) {
    if (auto r = ready(); !r) return r;
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
      fail("YAML scalar too long");
      return result();
    }
    if (!writable_tag(tag_view)) {
      fail("YAML tag cannot be written: " + std::string(tag_view));
      return result();
    }
    const std::string tag(tag_view);
    // Without a tag both flags are 1, letting the emitter leave it out for plain and quoted styles
    // alike; with a tag both are 0 and it is written.
    const int implicit = tag.empty() ? 1 : 0;
    yaml_event_t e;
    if (!yaml_scalar_event_initialize(&e, nullptr, tag_ptr(tag),
                                      reinterpret_cast<const yaml_char_t*>(text.data()),
                                      static_cast<int>(text.size()), implicit, implicit, style)) {
      fail("invalid UTF-8 text in a YAML scalar");
      return result();
    }
    emit(e);
    return result();
  }

  std::expected<void, Error> collection_start(bool mapping, std::string_view tag_view) {
    if (auto r = ready(); !r) return r;
    if (!writable_tag(tag_view)) {
      fail("YAML tag cannot be written: " + std::string(tag_view));
      return result();
    }
    const std::string tag(tag_view);
    const int implicit = tag.empty() ? 1 : 0;
    yaml_event_t e;
    const int ok = mapping ? yaml_mapping_start_event_initialize(&e, nullptr, tag_ptr(tag),
                                                                 implicit, YAML_BLOCK_MAPPING_STYLE)
                           : yaml_sequence_start_event_initialize(
                                 &e, nullptr, tag_ptr(tag), implicit, YAML_BLOCK_SEQUENCE_STYLE);
    if (!ok) {
      fail("invalid YAML tag");
      return result();
    }
    emit(e);
    return result();
  }

  // Nesting is not tracked here: the emitter refuses an end that does not match the open
  // collection, or a mapping end after a key without its value.
  std::expected<void, Error> collection_end(bool mapping) {
    if (auto r = ready(); !r) return r;
    yaml_event_t e;
    if (mapping)
      yaml_mapping_end_event_initialize(&e);
    else
      yaml_sequence_end_event_initialize(&e);
    emit(e);
    return result();
  }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::~Writer() = default;

std::expected<void, Error> Writer::begin_mapping(std::string_view tag) {
  return impl_->collection_start(true, tag);
}
std::expected<void, Error> Writer::end_mapping() { return impl_->collection_end(true); }
std::expected<void, Error> Writer::begin_sequence(std::string_view tag) {
  return impl_->collection_start(false, tag);
}
std::expected<void, Error> Writer::end_sequence() { return impl_->collection_end(false); }

std::expected<void, Error> Writer::null(std::string_view tag) {
  return impl_->scalar("null", tag, YAML_PLAIN_SCALAR_STYLE);
}
std::expected<void, Error> Writer::boolean(bool b, std::string_view tag) {
  return impl_->scalar(b ? "true" : "false", tag, YAML_PLAIN_SCALAR_STYLE);
}
std::expected<void, Error> Writer::integer(std::int64_t i, std::string_view tag) {
  return impl_->scalar(std::to_string(i), tag, YAML_PLAIN_SCALAR_STYLE);
}
std::expected<void, Error> Writer::unsigned_integer(std::uint64_t u, std::string_view tag) {
  return impl_->scalar(std::to_string(u), tag, YAML_PLAIN_SCALAR_STYLE);
}
std::expected<void, Error> Writer::floating(double d, std::string_view tag) {
  return impl_->scalar(float_text(d), tag, YAML_PLAIN_SCALAR_STYLE);
}
// Tries the most readable style first: abc stays plain, a text of two lines becomes a literal
// block, and yes or a text with a tab is double-quoted. The literal style is only a request: the
// emitter falls back to double quotes where no block may stand, as in a simple key.
std::expected<void, Error> Writer::string(std::string_view s, std::string_view tag) {
  yaml_scalar_style_t style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  if (plain_safe(s))
    style = YAML_PLAIN_SCALAR_STYLE;
  else if (literal_candidate(s))
    style = YAML_LITERAL_SCALAR_STYLE;
  return impl_->scalar(s, tag, style);
}

std::expected<std::string, Error> Writer::finish() {
  if (auto r = impl_->ready(); !r) return std::unexpected(r.error());
  // Set before the closing events, since out is moved away below and a second finish() must report
  // an error instead of an empty text.
  impl_->finished = true;
  yaml_event_t e;
  // The emitter refuses this event while a collection is still open, so an unbalanced document
  // fails here.
  yaml_document_end_event_initialize(&e, 1);
  if (impl_->emit(e)) {
    yaml_stream_end_event_initialize(&e);
    if (impl_->emit(e) && !yaml_emitter_flush(&impl_->emitter)) impl_->fail("YAML emitter error");
  }
  if (impl_->failed) return std::unexpected(*impl_->failed);
  return std::move(impl_->out);
}

namespace {

std::expected<void, Error> write_tagged(Writer& w, const Value& v, std::string_view tag) {
  switch (v.kind()) {
    case Value::Kind::Null: return w.null(tag);
    case Value::Kind::Bool: return w.boolean(*v.if_bool(), tag);
    case Value::Kind::Int: return w.integer(*v.if_int(), tag);
    case Value::Kind::UInt: return w.unsigned_integer(*v.if_uint(), tag);
    case Value::Kind::Float: return w.floating(*v.if_float(), tag);
    case Value::Kind::String: return w.string(*v.if_string(), tag);
    case Value::Kind::Sequence: {
      if (auto r = w.begin_sequence(tag); !r) return r;
      for (const auto& e : *v.if_sequence()) {
        if (auto r = write_tagged(w, e, {}); !r) return r;
      }
      return w.end_sequence();
    }
    case Value::Kind::Mapping: {
      if (auto r = w.begin_mapping(tag); !r) return r;
      for (const auto& e : *v.if_mapping()) {
        if (auto r = write_tagged(w, e.key, {}); !r) return r;
        if (auto r = write_tagged(w, e.value, {}); !r) return r;
      }
      return w.end_mapping();
    }
    case Value::Kind::Tagged: {
      const Tagged& t = *v.if_tagged();
      // For !a holding !b holding 1, untagged() skips to 1 and the tag passed on is !a, so the
      // text is "!a 1". The view stays valid because v owns the tag throughout the recursion.
      return write_tagged(w, t.value().untagged(), tag.empty() ? std::string_view(t.tag()) : tag);
    }
  }
  return {};
}

}  // namespace

std::expected<void, Error> write(Writer& w, const Value& v) { return write_tagged(w, v, {}); }

std::expected<void, Error> write(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return w.null();
    case boost::json::kind::bool_: return w.boolean(v.get_bool());
    case boost::json::kind::int64: return w.integer(v.get_int64());
    case boost::json::kind::uint64: return w.unsigned_integer(v.get_uint64());
    case boost::json::kind::double_: return w.floating(v.get_double());
    case boost::json::kind::string: return w.string(v.get_string());
    case boost::json::kind::array: {
      if (auto r = w.begin_sequence(); !r) return r;
      for (const auto& e : v.get_array()) {
        if (auto r = write(w, e); !r) return r;
      }
      return w.end_sequence();
    }
    case boost::json::kind::object: {
      if (auto r = w.begin_mapping(); !r) return r;
      for (const auto& m : v.get_object()) {
        // Keys take the same path as string values, so the JSON key "1" is quoted and does not
        // become an integer.
        if (auto r = w.string(m.key()); !r) return r;
        if (auto r = write(w, m.value()); !r) return r;
      }
      return w.end_mapping();
    }
  }
  return {};
}

std::expected<std::string, Error> to_yaml(const Value& v) {
  Writer w;
  if (auto r = write(w, v); !r) return std::unexpected(r.error());
  return w.finish();
}

std::expected<std::string, Error> to_yaml(const boost::json::value& v) {
  Writer w;
  if (auto r = write(w, v); !r) return std::unexpected(r.error());
  return w.finish();
}

}  // namespace corvane::yaml
