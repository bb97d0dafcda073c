// Reading a command's output into JSON, and the action markers of a text.

#include <re2/re2.h>

#include <boost/json/value.hpp>

#include "config/types/command_parse.hpp"
#include "core/infer_json.hpp"
#include "core/json_read.hpp"
#include "core/unicode_text.hpp"
#include "transform_formats/csv.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/xml_reader.hpp"

namespace corvane::transform_formats {

namespace {

// Length of the maximal start of a well-formed sequence at `i` (Unicode's "maximal subpart"),
// and whether the text ended inside it.
std::pair<std::size_t, bool> invalid_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need = 0;
  // These bounds apply to the first continuation byte alone; later ones take the full 80 to BF.
  // The lead bytes E0 and F0 raise the lower bound to shut out overlong forms, ED lowers the upper
  // one to shut out surrogates, and F4 lowers it to stay within U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A byte that can start no sequence is a fault of its own length, never an unfinished
    // sequence, even as the last byte.
    return {1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // The text ended while every byte so far fitted: E2 82 at the end gives length 2 and true.
    if (i + len >= s.size()) return {len, true};
    unsigned char n = b(i + len);
    unsigned char l = k == 0 ? lo : 0x80;
    unsigned char h = k == 0 ? hi : 0xBF;
    // The byte that does not fit is left out of the length, so the caller reads it afresh: E2 28
    // gives length 1, and 28 is then read as "(".
    if (n < l || n > h) return {len, false};
    ++len;
  }
  return {len, false};
}

// The decoding fault of a text that is not UTF-8, worded like the standard library's.
std::optional<std::string> utf8_fault(std::string_view s) {
  // Stops at the first fault. The bytes 61 62 FF give "invalid utf-8 sequence of 1 bytes from
  // index 2".
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto cp = text::decode_utf8_at(s, i)) {
      i += cp->length;
      continue;
    }
    auto [len, incomplete] = invalid_sequence(s, i);
    if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto cp = text::decode_utf8_at(s, i)) {
      out.append(s.substr(i, cp->length));
      i += cp->length;
    } else {
      // One U+FFFD stands for the whole faulty start, not for each of its bytes: E2 82 41 becomes
      // one replacement and "A". The length is at least 1, so the loop always moves on.
      out += "\xEF\xBF\xBD";
      i += invalid_sequence(s, i).first;
    }
  }
  return out;
}

std::expected<boost::json::value, std::string> read_json_output(std::string_view output,
                                                                 const config::CommandParse& p) {
  // The output is first read as one JSON value, which is returned as it is. The scan for embedded
  // pieces starts only after that fails, and only if it is not disabled.
  auto whole = json::read_json(output);
  if (whole) return std::move(*whole);
  // Output that is not UTF-8 is left out of the message, which keeps the raw bytes from reaching
  // it.
  const std::string shown = text::is_valid_utf8(output) ? std::string(output) : std::string();
  const std::string message = shown + " - json_parse: " + whole.error().text();
  if (p.disable_auto_extract.value_or(false)) return std::unexpected(message);
  std::string decoded = lossy_utf8(output);
  boost::json::array found;
  std::string candidate;
  long depth = 0;
  std::size_t i = 0;
  while (i < decoded.size()) {
    auto cp = text::decode_utf8_at(decoded, i);
    std::size_t len = cp ? cp->length : 1;
    std::string_view ch(decoded.data() + i, len);
    char c = decoded[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    // Text is kept while a bracket is open. The closing bracket has already brought the depth back
    // to 0, so the branch below adds it and ends the piece. From 'ok {"a":1} then [2]' come the
    // pieces '{"a":1}' and '[2]'.
    if (depth >= 1) {
      candidate += ch;
    } else if (!candidate.empty()) {
      candidate += ch;
      if (depth == 0) {
        // A piece that is not JSON is dropped without a message and the scan goes on.
        if (auto v = json::read_json(candidate)) found.push_back(std::move(*v));
        candidate.clear();
      }
    }
    i += len;
  }
  // Extracted pieces always come as an array, even when there is just one.
  if (!found.empty()) return found;
  return std::unexpected(message + ", auto extract failed");
}

// A text typed for the XML reading of command output.
boost::json::value typed_xml_text(std::string_view raw) {
  std::string_view t = text::trim_unicode_whitespace(raw);
  std::string_view digits = t;
  // One leading plus is dropped for the whole-number test alone; the later tests see the trimmed
  // text with its sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool unsigned_int = !digits.empty();
  for (char c : digits) unsigned_int = unsigned_int && c >= '0' && c <= '9';
  if (unsigned_int) {
    boost::json::value v = json::infer_json_value(digits);
    // A number that is not held as a signed 64-bit integer is not taken here and goes on to the
    // next test.
    if (v.is_int64()) return v;
  }
  // Texts that start with 0, other than those that start with "0.", skip this second number test.
  if (!(t.starts_with("0") && !t.starts_with("0."))) {
    boost::json::value v = json::infer_json_value(t);
    // The character check keeps as text whatever the inference takes for a number in a spelling
    // other than plain decimal or exponent form.
    if (v.is_number() && !t.empty() &&
        t.find_first_not_of("+-0123456789.eE") == std::string_view::npos) {
      return v;
    }
  }
  if (t == "true") return true;
  if (t == "false") return false;
  return boost::json::string(t);
}

// The text joins all text and CDATA pieces directly inside the element, in order; the children
// keep document order too.
struct TreeElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<TreeElement> children;
};

boost::json::value tree_value(const TreeElement& e) {
  boost::json::object out;
  // The "@" keeps attributes apart from child elements, since no XML name can start with it.
  for (const auto& [k, v] : e.attributes) out.insert_or_assign("@" + k, typed_xml_text(v));
  // Text that is not blank decides the value, and child elements are then left out. Without
  // attributes the value is the bare typed text; with them, <a k="x">y</a> gives
  // {"@k":"x","#text":"y"}.
  if (!text::trim_unicode_whitespace(e.text).empty()) {
    if (e.attributes.empty()) return typed_xml_text(e.text);
    out.insert_or_assign("#text", typed_xml_text(e.text));
    return out;
  }
  // Element values are never arrays, so an array member is one that a repeated name made.
  for (const auto& child : e.children) {
    boost::json::value v = tree_value(child);
    auto it = out.find(child.name);
    if (it == out.end()) {
      out.emplace(child.name, std::move(v));
    } else if (auto* arr = it->value().if_array()) {
      arr->push_back(std::move(v));
    } else {
      // The second element of a name turns the single value into an array, first one first:
      // <r><a>x</a><a>y</a></r> ends as {"r":{"a":["x","y"]}}.
      boost::json::array values;
      values.push_back(std::move(it->value()));
      values.push_back(std::move(v));
      it->value() = std::move(values);
    }
  }
  // An element with no attributes, text or children gives an empty object, not null or an empty
  // text.
  return out;
}

std::expected<boost::json::value, std::string> read_xml_output(std::string_view output) {
  XmlReader reader(output);
  // Holds the open elements, innermost last. An element is moved into its parent when it closes,
  // and becomes the root when no parent is open.
  std::vector<TreeElement> stack;
  std::optional<TreeElement> root;
  auto fail = [&](const std::string& why) {
    return std::unexpected(std::string(output) + " - xml_parse: " + why);
  };
  while (true) {
    auto ev = reader.next();
    if (!ev) return fail(ev.error().message);
    if (ev->kind == XmlEvent::Kind::Eof) break;
    // Checked before the event is handled, because a second top-level element would otherwise
    // replace the finished root.
    if (root && stack.empty() &&
        (ev->kind == XmlEvent::Kind::Start || ev->kind == XmlEvent::Kind::Empty)) {
      return fail("unexpected element after the root element");
    }
    switch (ev->kind) {
      case XmlEvent::Kind::Start:
      case XmlEvent::Kind::Empty: {
        TreeElement e;
        e.name = std::string(ev->name);
        for (const auto& [k, raw] : ev->attributes) {
          auto v = resolve_xml_attribute(raw);
          if (!v) return fail(v.error());
          e.attributes.emplace_back(std::string(k), std::move(*v));
        }
        if (ev->kind == XmlEvent::Kind::Start) {
          stack.push_back(std::move(e));
        } else if (stack.empty()) {
          root = std::move(e);
        } else {
          stack.back().children.push_back(std::move(e));
        }
        break;
      }
      case XmlEvent::Kind::Text:
        // Text outside the root element is ignored. Inside, it goes through resolve_xml_text,
        // whereas CDATA is added as written.
        if (!stack.empty()) stack.back().text += resolve_xml_text(ev->text);
        break;
      case XmlEvent::Kind::CData:
        if (!stack.empty()) stack.back().text += ev->text;
        break;
      case XmlEvent::Kind::End: {
        TreeElement e = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) {
          root = std::move(e);
        } else {
          stack.back().children.push_back(std::move(e));
        }
        break;
      }
      case XmlEvent::Kind::Eof:
        break;
    }
  }
  // The end of input can come with elements still open; the innermost one is named.
  if (!stack.empty()) return fail("unclosed element <" + stack.back().name + ">");
  if (!root) return fail("no root element");
  boost::json::object out;
  out.emplace(root->name, tree_value(*root));
  return out;
}

// Fields of a line split at runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    auto cp = text::decode_utf8_at(line, i);
    std::size_t len = cp ? cp->length : 1;
    // A byte that cannot be decoded counts as part of a field, not as white space.
    bool ws = cp && text::is_unicode_whitespace(cp->value);
    if (ws) {
      // A field is closed only if one was begun, so runs and leading or trailing white space give
      // no empty fields: "  a  b " gives "a" and "b". The views point into the line and live no
      // longer than its text.
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

std::vector<std::string_view> split_by(std::string_view line, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator is found at every position without moving start, so the loop below would
  // never end.
  if (sep.empty()) {
    out.push_back(line);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t at = line.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    // Unlike the white space split, neighbouring separators do give empty fields: "a,,b" at ","
    // has three.
    out.push_back(line.substr(start, at - start));
    start = at + sep.size();
  }
}

std::expected<boost::json::value, std::string> read_lines(std::string_view output,
                                                          const config::CommandParse& p) {
  if (auto fault = utf8_fault(output)) return std::unexpected(*fault);
  if (p.split_start || p.split_end) return std::unexpected(std::string("Unable to parse"));
  std::vector<std::string_view> lines;
  // A final newline adds no empty last line, but blank lines inside count: "a\n\nb\n" is three
  // lines. The line limits below depend on this numbering.
  for (std::size_t start = 0; start < output.size();) {
    std::size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                              : nl - start);
    // Only a carriage return before a newline is removed; one at the end of an unfinished last
    // line stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Compiled once per call; a pattern that does not compile reads nothing.
  std::vector<std::unique_ptr<RE2>> patterns;
  if (p.matches) {
    for (const auto& m : *p.matches) {
      if (!m.regex) {
        // The null entry holds the place, since patterns and matches are read below by the same
        // index.
        patterns.push_back(nullptr);
        continue;
      }
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(*m.regex, opts);
      patterns.push_back(re->ok() ? std::move(re) : nullptr);
    }
  }
  boost::json::array rows;
  boost::json::object pairs;
  bool array_result = false;
  bool any_pair = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const auto idx = static_cast<std::int64_t>(n);
    // Lines count from 0, with the start included and the end not: 1 and 3 read the second and
    // third lines.
    if (p.line_start && idx < *p.line_start) continue;
    if (p.line_end && idx >= *p.line_end) break;
    std::string_view line = lines[n];
    if (p.keys) {
      // Set before any field is checked, so once a line in range is reached the result is an
      // array, empty if no line fits.
      array_result = true;
      std::vector<std::string_view> fields;
      if (p.split_whitespace.has_value()) {
        if (!*p.split_whitespace) continue;
        fields = split_whitespace(line);
      } else {
        if (!p.split_by) continue;
        fields = split_by(line, *p.split_by);
      }
      // A line with more or fewer fields than keys is skipped, not padded or cut.
      if (fields.size() != p.keys->size()) continue;
      boost::json::object row;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        row.insert_or_assign((*p.keys)[k], json::infer_json_value(fields[k]));
      }
      rows.push_back(std::move(row));
    } else if (p.split_by) {
      // Cut at the first separator alone: "k=a=b" at "=" gives the key "k" and the rest "a=b". All
      // lines share one object, so a repeated key keeps its last value.
      std::size_t at = line.find(*p.split_by);
      if (at == std::string_view::npos) continue;
      pairs.insert_or_assign(line.substr(0, at),
                             json::infer_json_value(line.substr(at + p.split_by->size())));
      any_pair = true;
    } else if (p.matches) {
      array_result = true;
      // One row for each line, filled by all patterns in turn. A line that nothing matches still
      // gives an empty object, and a later match overwrites an earlier value of the same key.
      boost::json::object row;
      for (std::size_t m = 0; m < p.matches->size(); ++m) {
        const auto& rule = (*p.matches)[m];
        const RE2* re = patterns[m].get();
        if (!rule.regex) continue;
        if (!re) continue;
        const int groups = re->NumberOfCapturingGroups();
        // Slot 0 holds the whole match, so the groups start at 1 and their keys at 0.
        std::vector<re2::StringPiece> caps(static_cast<std::size_t>(groups) + 1);
        std::size_t pos = 0;
        while (pos <= line.size()) {
          if (!re->Match(line, pos, line.size(), RE2::UNANCHORED, caps.data(),
                         static_cast<int>(caps.size()))) {
            break;
          }
          if (static_cast<std::size_t>(groups) == rule.keys.size()) {
            for (int g = 1; g <= groups; ++g) {
              // A group that took no part in the match has null data and sets nothing; one that
              // matched empty text does set its key.
              if (caps[g].data() == nullptr) continue;
              row.insert_or_assign(rule.keys[g - 1],
                                   json::infer_json_value(std::string_view(caps[g].data(), caps[g].size())));
            }
          } else {
            row.insert_or_assign("keys", static_cast<std::uint64_t>(rule.keys.size()));
            row.insert_or_assign("captures", static_cast<std::uint64_t>(groups + 1));
            row.insert_or_assign("error", "The number of keys do not match the number of capture groups");
            row.insert_or_assign("line", line);
          }
          std::size_t end = static_cast<std::size_t>(caps[0].data() - line.data()) + caps[0].size();
          // An empty match must step one further or it would be found again forever. "x*" on "ab"
          // matches at 0, 1 and 2, and position 3 ends the loop.
          pos = caps[0].empty() ? end + 1 : end;
        }
      }
      rows.push_back(std::move(row));
    }
  }
  if (array_result) return rows;
  if (any_pair) return pairs;
  // Null means that no rule applied: no line in range, no way of splitting given, or no line with
  // the separator.
  return nullptr;
}

}  // namespace

std::expected<boost::json::value, std::string> parse_command_output(
    std::string_view output, const config::CommandParse& parse) {
  // Without a data type the line rules decide the shape of the result.
  if (!parse.data_type) return read_lines(output, parse);
  switch (*parse.data_type) {
    case config::DataType::Json:
      return read_json_output(output, parse);
    case config::DataType::Csv: {
      // CSV and XML refuse output that is not UTF-8 before reading, as their later messages quote
      // it whole. The JSON reading has no such check, because it can still extract pieces from
      // damaged text.
      if (auto fault = utf8_fault(output)) return std::unexpected("csv_parse: " + *fault);
      auto v = csv_to_json(output);
      if (!v) return std::unexpected(std::string(output) + " - csv_parse: " + v.error());
      return v;
    }
    case config::DataType::Xml:
      if (auto fault = utf8_fault(output)) return std::unexpected("xml_parse: " + *fault);
      return read_xml_output(output);
    case config::DataType::Text:
    case config::DataType::Ndjson:
      break;
  }
  return std::unexpected(std::string("Unable to parse data type"));
}

}  // namespace corvane::transform_formats
