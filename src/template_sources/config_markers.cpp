#include "template_sources/config_markers.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "config/resolution/marked_slots.hpp"
#include "config/yaml/events.hpp"
#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "config/yaml/value.hpp"
#include "core/json_write.hpp"
#include "core/run_mode.hpp"
#include "templates/escaping.hpp"
#include "templates/markers.hpp"
#include "templates/reference_text.hpp"

namespace corvane::template_sources {

namespace {

const RE2& marker_pattern(RunMode mode) {
  static const RE2 self_hosted("a\\|((var|env|cx_var).+?)\\|");
  static const RE2 hosted("a\\|((var|cx_var).+?)\\|");
  return is_managed_run_mode(mode) ? hosted : self_hosted;
}

// Every occurrence of the marker replaced, except those an escaping function is written around
// (json_esc(a|var::x|)): those are left to the run, which escapes what it substitutes there.
std::string replace_unwrapped(std::string text, std::string_view marker, std::string_view with) {
  std::string out;
  std::size_t start = 0;
  for (auto hit = text.find(marker); hit != std::string::npos; hit = text.find(marker, start)) {
    out.append(text, start, hit - start);
    out += templates::wrapping_mode(text, hit, marker.size()).empty() ? with : marker;
    start = hit + marker.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// One replacement of the text: the bytes [from, to) give way to `with`.
struct Edit {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string with;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A value written where a scalar stood, in a form that reads back as that value in block and flow
// context alike: plain for numbers, booleans and null, JSON (valid YAML flow) for collections, a
// double-quoted scalar for text.
std::string scalar_text(const std::string& current, bool single) {
  if (single) {
    if (auto typed = yaml::parse(current); typed && !typed->is_string()) {
      const yaml::Value& v = typed->untagged();
      if (!v.is_sequence() && !v.is_mapping() && !typed->is_tagged()) {
        std::string_view word(current);
        while (!word.empty() && is_space(word.front())) word.remove_prefix(1);
        while (!word.empty() && is_space(word.back())) word.remove_suffix(1);
        if (!word.empty() && std::none_of(word.begin(), word.end(), is_space)) {
          return std::string(word);
        }
      }
      return json::to_text(yaml::to_json(*typed));
    }
  }
  return json::quoted(current);
}

bool is_core_tag(const std::string& tag) { return tag.starts_with("tag:yaml.org,2002:"); }

// Index of the event after the node that starts at `i`.
std::size_t after(const yaml::Document& doc, std::size_t i) {
  const auto& e = doc.events[i];
  if (e.kind == yaml::EventKind::SequenceStart || e.kind == yaml::EventKind::MappingStart) {
    return e.end_index + 1;
  }
  return i + 1;
}

// The key whose markers the pass resolves but leaves in place: an assertion's expression binds
// what each of its markers reads as a literal, and a value written into its text would become a
// part of the expression.
constexpr std::string_view kKeptInPlace = "expression";

// The value scalars (mapping keys are skipped) below the node at `i`, in text order; those of
// kKeptInPlace go to `kept` instead.
void value_scalars(const yaml::Document& doc, std::size_t i, std::vector<std::size_t>& out,
                   std::vector<std::size_t>& kept) {
  const auto& e = doc.events[i];
  switch (e.kind) {
    case yaml::EventKind::Scalar:
      out.push_back(i);
      return;
    case yaml::EventKind::SequenceStart:
      for (std::size_t j = i + 1; j < e.end_index; j = after(doc, j)) {
        value_scalars(doc, j, out, kept);
      }
      return;
    case yaml::EventKind::MappingStart: {
      for (std::size_t j = i + 1; j < e.end_index;) {
        const std::size_t value = after(doc, j);
        if (value >= e.end_index) break;
        const auto& name = doc.events[j];
        if (name.kind == yaml::EventKind::Scalar && name.value == kKeptInPlace &&
            doc.events[value].kind == yaml::EventKind::Scalar) {
          kept.push_back(value);
        } else {
          value_scalars(doc, value, out, kept);
        }
        j = after(doc, value);
      }
      return;
    }
    default:
      return;
  }
}

// The scalar that a mapping at `i` gives its key `key`, or nothing.
std::optional<std::size_t> member(const yaml::Document& doc, std::size_t i, std::string_view key) {
  const auto& e = doc.events[i];
  if (e.kind != yaml::EventKind::MappingStart) return std::nullopt;
  for (std::size_t j = i + 1; j < e.end_index;) {
    const std::size_t value = after(doc, j);
    if (value >= e.end_index) break;
    if (doc.events[j].kind == yaml::EventKind::Scalar && doc.events[j].value == key) return value;
    j = after(doc, value);
  }
  return std::nullopt;
}

// The settings of every entry of `global.databases`, by the index of their scalar:
// "global.databases.NAME.KEY".
std::unordered_map<std::size_t, std::string> database_settings(const yaml::Document& doc) {
  std::unordered_map<std::size_t, std::string> out;
  if (doc.events.empty()) return out;
  const auto global = member(doc, 0, "global");
  const auto databases = global ? member(doc, *global, "databases") : std::nullopt;
  if (!databases || doc.events[*databases].kind != yaml::EventKind::MappingStart) return out;
  const auto& entries = doc.events[*databases];
  for (std::size_t j = *databases + 1; j < entries.end_index;) {
    const std::size_t entry = after(doc, j);
    if (entry >= entries.end_index) break;
    const auto& settings = doc.events[entry];
    if (doc.events[j].kind == yaml::EventKind::Scalar &&
        settings.kind == yaml::EventKind::MappingStart) {
      for (std::size_t k = entry + 1; k < settings.end_index;) {
        const std::size_t value = after(doc, k);
        if (value >= settings.end_index) break;
        if (doc.events[k].kind == yaml::EventKind::Scalar &&
            doc.events[value].kind == yaml::EventKind::Scalar) {
          out.emplace(value, "global.databases." + doc.events[j].value + "." + doc.events[k].value);
        }
        k = after(doc, value);
      }
    }
    j = after(doc, entry);
  }
  return out;
}

// The whole markers of the scalar, after its plain references were replaced, that are markers of
// the configuration-wide pass with steps: each evaluated, and replaced when it gives a value.
boost::asio::awaitable<std::string> evaluate_steps(std::string current, std::string_view setting,
                                                   RunMode mode, const SettingEvaluator& evaluate) {
  std::vector<std::string> markers;
  for (const auto& span : templates::find_action_marker_spans(current)) {
    std::string marker = current.substr(span.begin, span.end - span.begin);
    const auto found = find_config_markers(marker, mode);
    if (found.size() == 1 && found.front().marker == marker &&
        marker.find("->") != std::string::npos) {
      markers.push_back(std::move(marker));
    }
  }
  for (auto& marker : markers) {
    auto op = evaluate(marker, setting);
    auto value = co_await std::move(op);
    if (value) current = replace_unwrapped(std::move(current), marker, *value);
  }
  co_return current;
}

// A value the pass put in the place of a marker, noted once.
void note_substituted(std::vector<config::HiddenValue>& notes, const std::string& value,
                      const std::string& marker) {
  config::HiddenValue note{value, marker};
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

}  // namespace

std::vector<ConfigMarker> find_config_markers(std::string_view scalar, RunMode mode) {
  const RE2& re = marker_pattern(mode);
  std::vector<ConfigMarker> out;
  re2::StringPiece input(scalar.data(), scalar.size());
  std::size_t pos = 0;
  while (pos < scalar.size()) {
    re2::StringPiece parts[2];
    if (!re.Match(input, pos, scalar.size(), RE2::UNANCHORED, parts, 2)) break;
    out.push_back({std::string(parts[0].data(), parts[0].size()),
                   std::string(parts[1].data(), parts[1].size())});
    pos = static_cast<std::size_t>(parts[0].data() - scalar.data()) + parts[0].size();
  }
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> interpolate_config_globals(
    std::string text, RunMode mode, MarkerResolver resolve, SettingEvaluator evaluate,
    std::vector<config::HiddenValue>* substituted) {
  auto doc = yaml::read_events(text);
  if (!doc) co_return std::unexpected("Failed to parse config: " + doc.error().text());
  std::vector<std::size_t> scalars, kept;
  if (!doc->events.empty()) value_scalars(*doc, 0, scalars, kept);
  // What the markers kept in place read is noted all the same, for the tests that bind it.
  if (substituted) {
    for (std::size_t index : kept) {
      for (const auto& m : find_config_markers(doc->events[index].value, mode)) {
        auto value = co_await resolve(m.reference);
        if (value) note_substituted(*substituted, *value, m.marker);
      }
    }
  }
  const auto unresolved_by_runs =
      evaluate ? database_settings(*doc) : std::unordered_map<std::size_t, std::string>{};

  // Only the scalars holding markers are rewritten; every other byte of the text (comments,
  // quoting, the spelling of numbers and boolean words) reaches the reader as the author wrote it.
  std::vector<Edit> edits;
  for (std::size_t index : scalars) {
    const yaml::Event& e = doc->events[index];
    if (!e.tag.empty() && e.tag != "tag:yaml.org,2002:str") continue;  // typed by its own tag
    const auto markers = find_config_markers(e.value, mode);
    if (markers.empty()) continue;
    std::string current = e.value;
    for (const auto& m : markers) {
      auto value = co_await resolve(m.reference);
      // An unresolved marker stays for the run-time resolution; its messages are not ours to report.
      if (!value) continue;
      const std::string before = current;
      current = replace_unwrapped(std::move(current), m.marker, *value);
      if (substituted && current != before) note_substituted(*substituted, *value, m.marker);
    }
    if (auto setting = unresolved_by_runs.find(index); setting != unresolved_by_runs.end()) {
      auto op = evaluate_steps(std::move(current), setting->second, mode, evaluate);
      current = co_await std::move(op);
    }
    if (current == e.value) continue;
    const std::string written =
        scalar_text(current, e.tag.empty() && templates::is_single_reference(e.value));
    // The node's properties lie inside its span: they are written again in front of the value.
    std::string with;
    if (!e.anchor.empty()) with += "&" + e.anchor + " ";
    if (is_core_tag(e.tag)) with += "!<" + e.tag + "> ";
    with += written;
    std::size_t to = std::min(e.end.offset, text.size());
    while (to > e.start.offset && is_space(text[to - 1])) --to;
    edits.push_back({e.start.offset, to, std::move(with)});
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& edit : edits) {
    out.append(text, pos, edit.from - pos);
    out += edit.with;
    pos = edit.to;
  }
  out.append(text, pos, std::string::npos);
  co_return out;
}

}  // namespace corvane::template_sources
