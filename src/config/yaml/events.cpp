#include "config/yaml/events.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <unordered_map>

namespace corvane::yaml {
namespace {

enum class Encoding { Utf8, Utf16Le, Utf16Be };

// Walks the raw text character by character in the encoding the parser detected, to turn the
// parser's character counts into byte offsets and byte offsets into lines and columns.
class TextWalker {
 public:
  explicit TextWalker(std::string_view text) : text_(text) {
    auto starts = [&](std::string_view bom) { return text_.substr(0, bom.size()) == bom; };
    if (starts("\xFF\xFE")) {
      encoding_ = Encoding::Utf16Le, bom_ = 2;
    } else if (starts("\xFE\xFF")) {
      encoding_ = Encoding::Utf16Be, bom_ = 2;
    } else if (starts("\xEF\xBB\xBF")) {
      bom_ = 3;
    }
    reset();
  }

  // Byte offset of the character with the given index (the parser counts from after the BOM).
  std::size_t byte_offset(std::size_t char_index) {
    // The parser's marks mostly move forward; step back one character at a time when they do not.
    while (index_ > char_index && byte_ > bom_) {
      byte_ -= previous_length(byte_);
      --index_;
    }
    while (index_ < char_index && byte_ < text_.size()) {
      byte_ += char_length(byte_);
      ++index_;
    }
    return byte_;
  }

  // Line and column (from 1) of a byte offset, line breaks as YAML counts them.
  Mark mark_of_byte(std::size_t offset) const {
    Mark m{1, 1, offset};
    std::size_t pos = bom_;
    while (pos < offset && pos < text_.size()) {
      const std::size_t len = char_length(pos);
      const char32_t c = unit(pos);
      if (c == '\n' || (c == '\r' && !(pos + len < text_.size() && unit(pos + len) == '\n'))) {
        ++m.line;
        m.column = 1;
      } else if (c != '\r') {
        ++m.column;
      }
      pos += len;
    }
    return m;
  }

 private:
  void reset() {
    index_ = 0;
    byte_ = bom_;
  }

  char32_t unit(std::size_t pos) const {
    auto b = [&](std::size_t k) {
      return pos + k < text_.size() ? static_cast<unsigned char>(text_[pos + k]) : 0u;
    };
    switch (encoding_) {
      case Encoding::Utf16Le: return b(0) | (b(1) << 8);
      case Encoding::Utf16Be: return (b(0) << 8) | b(1);
      default: return b(0);
    }
  }

  std::size_t previous_length(std::size_t pos) const {
    if (encoding_ != Encoding::Utf8) {
      const char32_t u = unit(pos - 2);
      return (u >= 0xDC00 && u <= 0xDFFF && pos >= bom_ + 4) ? 4 : 2;
    }
    std::size_t len = 1;
    while (len < 4 && pos - len > bom_ &&
           (static_cast<unsigned char>(text_[pos - len]) & 0xC0) == 0x80) {
      ++len;
    }
    return len;
  }

  std::size_t char_length(std::size_t pos) const {
    if (encoding_ != Encoding::Utf8) {
      const char32_t u = unit(pos);
      return (u >= 0xD800 && u <= 0xDBFF) ? 4 : 2;
    }
    const auto b = static_cast<unsigned char>(text_[pos]);
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
  }

  std::string_view text_;
  Encoding encoding_ = Encoding::Utf8;
  std::size_t bom_ = 0;
  std::size_t index_ = 0;
  std::size_t byte_ = 0;
};

std::string place(const yaml_mark_t& m) {
  return fmt::format("line {} column {}", m.line + 1, m.column + 1);
}

Error parser_error(const yaml_parser_t& parser, TextWalker& walker) {
  const char* problem = parser.problem ? parser.problem : "unknown YAML error";
  switch (parser.error) {
    case YAML_MEMORY_ERROR: return Error::plain("out of memory while parsing YAML");
    case YAML_READER_ERROR: {
      const Mark m = walker.mark_of_byte(parser.problem_offset);
      return Error::plain(fmt::format("{} at line {} column {}", problem, m.line, m.column));
    }
    default: {
      std::string msg = fmt::format("{} at {}", problem, place(parser.problem_mark));
      if (parser.context)
        msg += fmt::format(", {} at {}", parser.context, place(parser.context_mark));
      return Error::plain(std::move(msg));
    }
  }
}

// Owns one libyaml event and frees it on every path.
struct EventHolder {
  yaml_event_t event{};
  bool live = false;
  ~EventHolder() { clear(); }
  void clear() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

struct ParserHolder {
  yaml_parser_t parser{};
  ParserHolder() { yaml_parser_initialize(&parser); }
  ~ParserHolder() { yaml_parser_delete(&parser); }
};

std::string c_text(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

}  // namespace

std::expected<Document, Error> read_events(std::string_view text, std::size_t max_depth) {
  ParserHolder holder;
  yaml_parser_t& parser = holder.parser;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  TextWalker walker(text);
  auto mark = [&](const yaml_mark_t& m) {
    return Mark{m.line + 1, m.column + 1, walker.byte_offset(m.index)};
  };

  Document doc;
  std::unordered_map<std::string, std::size_t> anchors;
  std::vector<std::size_t> open;  // start events whose end has not been seen
  int documents = 0;
  EventHolder ev;
  for (;;) {
    ev.clear();
    if (!yaml_parser_parse(&parser, &ev.event))
      return std::unexpected(parser_error(parser, walker));
    ev.live = true;
    ++doc.parser_events;
    const yaml_event_t& e = ev.event;
    if (e.type == YAML_STREAM_END_EVENT) break;
    if (e.type == YAML_DOCUMENT_START_EVENT) {
      if (++documents > 1) {
        return std::unexpected(Error::plain(
            "deserializing from YAML containing more than one document is not supported"));
      }
      continue;
    }
    if (e.type == YAML_STREAM_START_EVENT || e.type == YAML_DOCUMENT_END_EVENT) continue;

    Event out;
    out.start = mark(e.start_mark);
    out.end = mark(e.end_mark);
    const std::size_t index = doc.events.size();
    out.end_index = index;
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        out.kind = EventKind::Scalar;
        out.style = style_of(e.data.scalar.style);
        out.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        out.tag = c_text(e.data.scalar.tag);
        out.anchor = c_text(e.data.scalar.anchor);
        break;
      case YAML_ALIAS_EVENT: {
        out.kind = EventKind::Alias;
        out.value = c_text(e.data.alias.anchor);
        if (auto it = anchors.find(out.value); it != anchors.end()) {
          out.target = it->second;
          const Event& target = doc.events[it->second];
          out.recursive = target.kind != EventKind::Scalar && target.end_index == no_index;
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= max_depth) {
          return std::unexpected(
              Error{"recursion limit exceeded", {}, out.start, Error::Form::Positioned});
        }
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        out.kind = seq ? EventKind::SequenceStart : EventKind::MappingStart;
        out.tag = c_text(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        out.anchor = c_text(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        out.end_index = no_index;
        open.push_back(index);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        out.kind =
            e.type == YAML_SEQUENCE_END_EVENT ? EventKind::SequenceEnd : EventKind::MappingEnd;
        doc.events[open.back()].end_index = index;
        open.pop_back();
        break;
      default: continue;
    }
    if (!out.anchor.empty()) anchors[out.anchor] = index;
    doc.events.push_back(std::move(out));
  }
  if (doc.events.empty()) {
    Error none = Error::plain("EOF while parsing a value");
    none.no_document = true;
    return std::unexpected(std::move(none));
  }
  return doc;
}

}  // namespace corvane::yaml
