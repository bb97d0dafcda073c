#include "templates/engine.hpp"

// GCC 12 pairs Asio's coroutine-frame allocator with the sized delete of the frame base and warns
// about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/resolution/marked_slots.hpp"
#include "core/env_settings.hpp"
#include "core/function_ref.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "templates/escaping.hpp"
#include "jq/jq.hpp"
#include "templates/markers.hpp"
#include "templates/provenance.hpp"
#include "templates/reference_text.hpp"
#include "templates/request_values.hpp"

namespace corvane::templates {

namespace {

constexpr std::string_view protected_opener = "a\uE001";
constexpr std::string_view engine_target = "corvane_interpolate::engine";

// A text that is an action's `input: a|...|` line names its input and is never resolved.
bool is_input_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::decode_utf8_at(text, pos);
    if (!cp || !text::is_unicode_whitespace(cp->value)) break;
    pos += cp->length;
  }
  const std::string_view tail = text.substr(pos);
  return tail.size() >= 9 && tail.starts_with("input: a|");
}

// Built in one allocation of the final size: a text of many large values is never copied while it
// grows.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::size_t hits = 0;
  for (auto hit = text.find(from); hit != std::string_view::npos;
       hit = text.find(from, hit + from.size())) {
    ++hits;
  }
  std::string out;
  out.reserve(text.size() - hits * from.size() + hits * to.size());
  std::size_t pos = 0;
  for (std::size_t k = 0; k < hits; ++k) {
    const auto hit = text.find(from, pos);
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Held after an "a" that backslashes and a bar follow ("a\\|", "a\\\\|"): each unescaping step
// takes one backslash away, so without it data could turn into an opener a pass later.
constexpr std::string_view escaped_opener_hold = "\uE002";

// Whether the "a" at `at` starts an opener, escaped any number of times.
bool opener_follows(std::string_view text, std::size_t at) {
  std::size_t next = at + 1;
  while (next < text.size() && text[next] == '\\') ++next;
  return next < text.size() && text[next] == '|';
}

bool needs_protection(std::string_view text) {
  for (auto hit = text.find('a'); hit != std::string_view::npos; hit = text.find('a', hit + 1)) {
    if (opener_follows(text, hit)) return true;
  }
  return false;
}

// The value itself, not a copy, when it holds no opener.
std::string protect(std::string value) {
  if (!needs_protection(value)) return value;
  const std::string_view in = value;
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  std::size_t pos = 0;
  for (auto hit = in.find('a'); hit != std::string_view::npos; hit = in.find('a', hit + 1)) {
    if (!opener_follows(in, hit)) continue;
    out.append(in.substr(pos, hit + 1 - pos));
    if (in[hit + 1] == '|') {
      out.append(protected_opener.substr(1));
      pos = hit + 2;
    } else {
      out.append(escaped_opener_hold);
      pos = hit + 1;
    }
  }
  out.append(in.substr(pos));
  return out;
}

// Stands before a private-use character of the engine's own (a held opener, a hold, itself) that
// run data carries: the final text gives that character back as it came, never reads it.
constexpr std::string_view own_character_escape = "\uE012";

// The engine's own characters that run data may bring in only escaped: a held opener (U+E001), a
// hold (U+E002) and the escape itself. (The marks of run data it cannot bring in at all.)
bool is_engine_character(std::string_view text, std::size_t at) {
  if (at + 3 > text.size() || text[at] != '\xEE' || text[at + 1] != '\x80') return false;
  const char third = text[at + 2];
  return third == '\x81' || third == '\x82' || third == '\x92';
}

// Run data as the text being resolved holds it: the engine's own characters it carries escaped,
// and its openers held.
std::string hold_run_data(std::string value) {
  constexpr std::string_view lead = "\xEE\x80";
  auto hit = value.find(lead);
  while (hit != std::string::npos && !is_engine_character(value, hit)) {
    hit = value.find(lead, hit + 1);
  }
  if (hit == std::string::npos) return protect(std::move(value));
  std::string out;
  out.reserve(value.size() + 3 * 4);
  std::size_t pos = 0;
  for (; hit != std::string::npos; hit = value.find(lead, hit + 1)) {
    if (!is_engine_character(value, hit)) continue;
    out.append(value, pos, hit - pos);
    out.append(own_character_escape);
    pos = hit;
  }
  out.append(value, pos);
  return protect(std::move(out));
}

// A filter applied to protected data may have rebuilt an opener (decoding "a%7C", lower-casing
// "A|"): its text result is protected again.
void protect_value(TemplateValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) {
    if (needs_protection(*text)) *text = protect(*text);
  }
}

std::string replace_first(std::string_view text, std::string_view from, std::string_view to) {
  const auto hit = text.find(from);
  if (hit == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, hit));
  out.append(to);
  out.append(text.substr(hit + from.size()));
  return out;
}

std::optional<EscapeWrapper> find_wrapper(std::string_view text, std::string_view marker) {
  for (auto hit = text.find(marker); hit != std::string_view::npos;
       hit = text.find(marker, hit + 1)) {
    const std::string_view mode = wrapping_mode(text, hit, marker.size());
    if (!mode.empty()) {
      return EscapeWrapper{std::string(mode), std::string(mode) + "(" + std::string(marker) + ")"};
    }
  }
  return std::nullopt;
}

Resolution<std::string> resolve(std::string reference, const InterpolationContext& context) {
  if (context.sources) {
    auto op = context.sources->resolve_variable(std::move(reference), context);
    co_return co_await std::move(op);
  }
  co_return resolve_run_reference(reference, context);
}

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// A reference as the sources read it: blanks and one escaping form (quotes, json_esc(...)) off.
std::string_view named_source(std::string_view reference) {
  return trim(split_escaping_mode(trim(reference)).inner);
}

// The trusted sources whose values no message or log line may show.
constexpr std::array<std::string_view, 7> confidential_prefixes = {
    "var::", "cx_var::", "env::", "template::", "secret::", "include::", "internal::"};

bool reads_confidential_source(std::string_view reference) {
  const std::string_view r = named_source(reference);
  return std::any_of(confidential_prefixes.begin(), confidential_prefixes.end(),
                     [&](std::string_view prefix) { return r.starts_with(prefix); });
}

// Whether the value a reference gave is confidential. One that holds a marker is markup (a
// template): what it resolves to is judged when it resolves. One asked for escaped is data, and
// stays confidential all the same.
bool confidential_value(std::string_view reference, std::string_view value) {
  return reads_confidential_source(reference) &&
         (is_data_reference(reference) || value.find("a|") == std::string_view::npos);
}

// Whether confidential values went into a text. (Run data marks itself in the text.)
struct Provenance {
  bool confidential = false;  // variables, secrets, the environment, templates

  void note(std::string_view reference, std::string_view value) {
    if (confidential_value(reference, value)) confidential = true;
  }
  void add(const Provenance& other) { confidential = confidential || other.confidential; }
};

// The value of a data reference as the text being resolved holds it. A template comes evaluated,
// in whatever form it is asked for, its run data held already; a value without the lead byte of
// the engine's characters needs its openers held and nothing else.
std::string held_value(std::string_view reference, std::string value) {
  if (value.find('\xEE') == std::string::npos ||
      named_source(reference).starts_with("template::")) {
    return protect(std::move(value));
  }
  return hold_run_data(std::move(value));
}

// A marker that run data took part in spelling (`marked`: its content with the marks of run data
// in place) names a value by a path into run data and does nothing else: a "jq::" sub-path is
// read as a path, steps and functions as part of a name, and only an escaping form whose opening
// and closing the configuration wrote (both outside the data) is applied.
// `null`, when given, tells whether the value read is JSON null.
std::optional<std::string> read_data_spelled(std::string_view marked,
                                             const InterpolationContext& context,
                                             bool* null = nullptr) {
  const auto [inner, mode] = split_escaping_mode(marked);
  const std::string path = unescape_pipes(without_data_marks(inner));
  const InputData* input = context.input ? context.input.get() : nullptr;
  auto value = extract_request_value(path, input, context.results.get(), SubPaths::PathsOnly);
  if (!value) return std::nullopt;
  if (null) *null = value->is_null();
  return render_value_with_mode(*value, mode);
}

// What stands for a marker spelled, at least in part, by run data: the run data it names, itself
// as text when it names a trusted source, or "null" (unresolved) when it names nothing or may read
// nothing. Whatever it is, it is data.
struct DataSpelled {
  std::string text;
  bool unresolved = false;
  bool null = false;  // the run data it names is JSON null
};

DataSpelled resolve_data_spelled(std::string_view marked, Spelling spelling,
                                 const InterpolationContext& context) {
  const std::string written = without_data_marks(marked);
  switch (reference_reach(unescape_pipes(written), spelling)) {
    case Reach::Text: return {as_data(protect("a|" + written + "|"))};
    case Reach::RunData: {
      bool null = false;
      if (auto read = read_data_spelled(marked, context, &null)) {
        return {as_data(hold_run_data(std::move(*read))), false, null};
      }
      break;
    }
    case Reach::Sources:
    case Reach::Nothing: break;
  }
  return {as_data("null"), true};
}

// Whether a marker that run data took part in spelling runs steps the configuration wrote after
// the name: its first "->" stands outside run data, no run data stands after it, and the name
// before it may read run data. A step that run data spells, in whole or in part, is no step but
// part of the name.
bool runs_written_steps(std::string_view marked, bool confidential) {
  const auto cut = marked.find("->");
  if (cut == std::string_view::npos) return false;
  const std::string_view steps = marked.substr(cut);
  if (steps.find(data_open) != std::string_view::npos ||
      steps.find(data_close) != std::string_view::npos) {
    return false;
  }
  const std::string written = unescape_pipes(without_data_marks(marked.substr(0, cut)));
  return reference_reach(written, Spelling{true, confidential}) == Reach::RunData;
}

// Messages of a step that failed on a confidential value name the reference instead. The steps
// that quote their value already do (HiddenValueScope); this catches any other text of it.
void hide_value(Messages& messages, std::string_view value, const std::string& shown) {
  const std::vector<config::HiddenValue> hidden{{std::string(value), shown}};
  for (auto& m : messages) m = shown_text(m, hidden);
}

void warn_unresolved(std::string_view directive) {
  CORVANE_WARN(engine_target,
               "interpolation directive did not resolve; substituted null (declare a fallback "
               "with ->default(...) to silence)",
               {"directive", directive});
}

Resolution<std::string> interpolate(std::string text, const InterpolationContext& context,
                                    std::uint32_t depth, Provenance* provenance);

// Work done between two chances for the thread's other tasks: bytes built, and steps weighted as
// that many bytes each.
constexpr std::uint64_t kYieldEvery = std::uint64_t{8} << 20;
constexpr std::uint64_t kStepWeight = 256;

// Runs `evaluate` under the context's budget, or under one of its own when the context has none.
template <class Evaluate>
Resolution<std::string> under_budget(const InterpolationContext& context, Evaluate evaluate) {
  if (context.budget) {
    auto op = evaluate(context);
    co_return co_await std::move(op);
  }
  ResolutionBudget budget;
  InterpolationContext scoped = context;
  scoped.budget = &budget;
  auto op = evaluate(scoped);
  co_return co_await std::move(op);
}

}  // namespace

const ResolutionLimits& resolution_limits() {
  static const ResolutionLimits limits = [] {
    ResolutionLimits out;
    out.steps = env::env_usize("CORVANE__TEMPLATE_MAX_STEPS", out.steps);
    out.bytes = env::env_usize("CORVANE__TEMPLATE_MAX_BYTES", out.bytes);
    return out;
  }();
  return limits;
}

std::optional<std::string> ResolutionBudget::spend_steps(std::uint64_t steps) {
  steps_ += steps;
  since_yield_ += steps * kStepWeight;
  if (steps_ <= limits_.steps) return std::nullopt;
  return fmt::format(
      "template resolution went past its budget of {} steps (markers and filter steps, nesting "
      "included; CORVANE__TEMPLATE_MAX_STEPS)",
      limits_.steps);
}

std::optional<std::string> ResolutionBudget::spend_bytes(std::uint64_t bytes) {
  bytes_ += bytes;
  since_yield_ += bytes;
  if (bytes_ <= limits_.bytes) return std::nullopt;
  return bytes_message();
}

std::string ResolutionBudget::bytes_message() const {
  return fmt::format(
      "template resolution went past its budget of {} bytes of text built (nesting included; "
      "CORVANE__TEMPLATE_MAX_BYTES)",
      limits_.bytes);
}

bool ResolutionBudget::enter_evaluation() {
  // A marker nested max_interpolation_depth deep is the deepest of that many + 1 evaluations.
  if (open_evaluations_ > max_interpolation_depth) return false;
  ++open_evaluations_;
  return true;
}

bool ResolutionBudget::time_to_yield() {
  if (since_yield_ < kYieldEvery) return false;
  since_yield_ = 0;
  return true;
}

std::string replace_marker(std::string_view text, std::string_view marker,
                           const std::optional<EscapeWrapper>& wrapper, std::string_view value) {
  if (!wrapper) return replace_all(text, marker, value);
  return replace_all(text, wrapper->call, apply_escaping_mode(wrapper->mode, value));
}

std::string protect_openers(std::string_view text) { return protect(std::string(text)); }

std::string restore_openers(std::string text) {
  // In place: the private-use characters the engine adds all begin with the bytes EE 80, so the
  // text between them moves in whole runs. Data marks go; a held opener after "a" (or "A", which
  // an upper-casing filter makes of it, and which is no marker) becomes a bar again; a hold after
  // one goes; an escaped character of the engine's own that run data sent stays as it came.
  constexpr std::string_view lead = "\xEE\x80";
  auto hit = text.find(lead);
  if (hit == std::string::npos) return text;
  std::size_t out = hit;
  std::size_t in = hit;
  while (in < text.size()) {
    // `in` stands on a lead: what follows it decides.
    const char third = in + 2 < text.size() ? text[in + 2] : '\0';
    const bool after_a = out > 0 && (text[out - 1] == 'a' || text[out - 1] == 'A');
    if (third == '\x92') {
      in += 3;
      if (is_engine_character(text, in)) {
        for (int k = 0; k < 3; ++k) text[out++] = text[in++];
      }
    } else if (third == '\x90' || third == '\x91' || (third == '\x82' && after_a)) {
      in += 3;
    } else if (third == '\x81' && after_a) {
      text[out++] = '|';
      in += 3;
    } else {
      text[out++] = text[in++];
    }
    const auto next = text.find(lead, in);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    if (out != in) std::memmove(text.data() + out, text.data() + in, end - in);
    out += end - in;
    in = end;
  }
  text.resize(out);
  return text;
}

std::optional<boost::json::value> read_run_value(std::string_view body,
                                                 const InterpolationContext& context) {
  // jq filters of sub-references read the resolution's clock; nothing here suspends.
  const jq::ScopedJqClock clock(context.clock ? &context.clock : nullptr);
  const RawBody raw_body = context.body_bytes ? RawBody::Bytes : RawBody::Text;
  return extract_request_value(body, context.input.get(), context.results.get(),
                               SubPaths::FiltersAndPaths, raw_body);
}

std::expected<std::string, Messages> resolve_run_reference(std::string_view reference,
                                                           const InterpolationContext& context) {
  const auto [inner, mode] = split_escaping_mode(reference);
  auto value = read_run_value(inner, context);
  if (!value) return std::unexpected(Messages{});
  return render_value_with_mode(*value, mode);
}

namespace {

// Whether a reference into run data that gave `text` names JSON null (a path that found no member
// included): the run data is read again only when the text is what null renders as.
bool names_null(std::string_view reference, std::string_view text,
                const InterpolationContext& context) {
  const auto [inner, mode] = split_escaping_mode(reference);
  if (text != render_value_with_mode(boost::json::value(), mode)) return false;
  auto value = read_run_value(inner, context);
  return value && value->is_null();
}

}  // namespace

Resolution<std::string> interpolate_template(std::string text, const InterpolationContext& context,
                                             std::uint32_t depth) {
  return under_budget(context, [text = std::move(text), depth](const InterpolationContext& c) mutable {
    return interpolate(std::move(text), c, depth, nullptr);
  });
}

namespace {

// The warning's directive for a marker that run data took part in spelling, as it stands (marks
// taken off). When confidential values went into the text it may hold a part of one: it is then
// only named.
std::string data_spelled_directive(std::string_view marker, const Provenance& seen) {
  if (seen.confidential) return "a|\u2026|";
  return without_data_marks(marker);
}

// Opens one more evaluation, unless that would nest deeper than the depth limit allows; the
// evaluation closes with the scope.
class OpenEvaluation {
 public:
  OpenEvaluation(ResolutionBudget& spent, std::uint32_t depth)
      : spent_(spent), opened_(depth <= max_interpolation_depth && spent.enter_evaluation()) {}
  ~OpenEvaluation() {
    if (opened_) spent_.leave_evaluation();
  }
  OpenEvaluation(const OpenEvaluation&) = delete;
  OpenEvaluation& operator=(const OpenEvaluation&) = delete;
  bool opened() const { return opened_; }

 private:
  ResolutionBudget& spent_;
  bool opened_;
};

// One pass over the markers found in the text.
struct Pass {
  Messages errors;
  bool changed = false;
  // A marker listed again in the same pass was replaced everywhere the first time (or failed
  // the same way): only its messages are given again.
  std::unordered_map<std::string_view, Messages> handled;
  std::optional<std::pair<std::string_view, std::size_t>> last;  // content, errors before it

  // The messages of the marker worked out last, kept for its repeats.
  void settle() {
    if (!last) return;
    const auto first = errors.begin() + static_cast<std::ptrdiff_t>(last->second);
    handled.emplace(last->first, Messages(first, errors.end()));
    last.reset();
  }
  void fail(Messages messages) {
    errors.insert(errors.end(), std::make_move_iterator(messages.begin()),
                  std::make_move_iterator(messages.end()));
  }
  // A new pass, in place: the containers keep what they hold room for.
  void restart() {
    errors.clear();
    changed = false;
    if (!handled.empty()) handled.clear();
    last.reset();
  }
};

// The text of one evaluation as its passes rebuild it, and what it learned on the way.
struct Evaluation {
  Evaluation(const InterpolationContext& context, Provenance& seen, std::string text)
      : context(context), spent(*context.budget), seen(seen), current(std::move(text)) {}

  const InterpolationContext& context;
  ResolutionBudget& spent;
  // What went into this text, for the caller that spells a marker from it.
  Provenance& seen;
  std::string current;
  // The message of the budget limit passed, once one was.
  std::optional<std::string> over;
  std::unordered_set<std::string> resolved_markers;
  // Markers spelled from confidential values, by the marker that was written: messages and log
  // lines show what was written.
  std::unordered_map<std::string, std::string> written_as;
  Pass pass;

  // A pass over the markers found, each occurrence counted against the budget; the message of
  // the limit passed, if it was.
  std::optional<std::string> start_pass(std::size_t markers) {
    pass.restart();
    return spent.spend_steps(markers);
  }
  // The next marker of the pass, once the one before is settled: the message of the budget limit
  // passed, if one was.
  const std::optional<std::string>& next_marker() {
    pass.settle();
    return over;
  }
  std::string shown_marker(const std::string& marker) const {
    auto it = written_as.find(marker);
    return it == written_as.end() ? marker : it->second;
  }
  // Every text the pass builds replaces the current one and counts against the budget.
  void rebuild(std::string next) {
    current = std::move(next);
    if (!over) over = spent.spend_bytes(current.size());
    pass.changed = true;
  }
  // In a required setting, a marker that gave no value fails the setting with its reasons and
  // the name of both: true when it did. Elsewhere it is left to the caller.
  bool refuse_unresolved(const std::string& shown, Messages reasons) {
    if (context.required.name.empty()) return false;
    reasons.push_back(unresolved_required_marker(context.required, shown));
    pass.fail(std::move(reasons));
    return true;
  }
  // In a required setting, a marker that gave JSON null fails the setting likewise.
  bool refuse_null(const std::string& shown) {
    if (context.required.name.empty()) return false;
    pass.fail({unresolved_required_marker(context.required, shown, true)});
    return true;
  }
  // A confidential value the marker puts into the text, noted for the caller that asked
  // (context.hidden) beside the marker as written: as it stands, and as an escaping function
  // written around the marker makes it.
  void note_hidden(const std::string& marker, std::string_view value) {
    auto* into = context.hidden;
    if (into == nullptr || value.empty()) return;
    const std::string shown = shown_marker(marker);
    auto add = [&](std::string text) {
      config::HiddenValue note{restore_openers(std::move(text)), shown};
      if (std::find(into->begin(), into->end(), note) == into->end()) {
        into->push_back(std::move(note));
      }
    };
    if (auto wrapper = find_wrapper(current, marker)) {
      add(apply_escaping_mode(wrapper->mode, value));
    }
    add(std::string(value));
  }
  // The marker replaced everywhere (or its escaped call, the value escaped) for good.
  void substitute(const std::string& marker, std::string_view value) {
    rebuild(replace_marker(current, marker, find_wrapper(current, marker), value));
    resolved_markers.insert(marker);
  }
};

// The marker of a content as the text holds it, built in one allocation.
std::string marker_of(std::string_view content) {
  std::string marker;
  marker.reserve(content.size() + 3);
  marker.append("a|").append(content).push_back('|');
  return marker;
}

// A "uuid" gives a new value at each of its occurrences: it is never worked out once for all.
bool resolves_anew(std::string_view content) { return content == "uuid"; }

// Whether a marker was worked out already: replaced everywhere by an earlier one, or failed
// earlier in this pass, whose messages it then gives again. Else it is the one being worked out.
bool worked_out_already(Evaluation& work, const std::string& content, const std::string& marker) {
  if (resolves_anew(content)) return false;
  if (work.resolved_markers.contains(marker)) return true;
  auto seen_before = work.pass.handled.find(content);
  if (seen_before != work.pass.handled.end()) {
    work.pass.errors.insert(work.pass.errors.end(), seen_before->second.begin(),
                            seen_before->second.end());
    return true;
  }
  work.pass.last.emplace(content, work.pass.errors.size());
  return false;
}

// Whether run data took part in spelling a marker's text (its marks stand in it). Such a marker
// may read run data only, decided by `reference_reach` in substitute_data_spelled.
bool spelled_by_run_data(std::string_view marked) { return holds_data(marked); }

// The one road of a marker that run data took part in spelling, however it was spelled: it
// stands for what `reference_reach` lets it read, as data. `shown` names it in the warning when
// it reads nothing.
void substitute_data_spelled(Evaluation& work, const std::string& marker, std::string_view marked,
                             bool confidential, FunctionRef<std::string()> shown) {
  auto value = resolve_data_spelled(marked, Spelling{true, confidential}, work.context);
  if (value.unresolved && work.refuse_unresolved(shown(), {})) return;
  if (value.null && work.refuse_null(shown())) return;
  if (value.unresolved) warn_unresolved(shown());
  work.substitute(marker, value.text);
}

// What a marker that no run data spelled holds.
enum class MarkerKind {
  Pipeline,       // a reference and the steps after it
  NestedMarker,   // a marker inside it, resolved first whatever steps follow
  EscapedMarker,  // a marker written with its bars escaped, resolved once they are not
  Reference,      // a reference alone
};

// A bar or an opener inside a quoted key (`['a|b']`) is part of the key's name.
MarkerKind marker_kind(std::string_view content, std::string_view reference) {
  if (holds_inner_marker(content)) return MarkerKind::NestedMarker;
  if (reference.find("->") != std::string::npos) return MarkerKind::Pipeline;
  if (blank_quoted_keys(reference).find("a|") != std::string::npos) {
    return MarkerKind::EscapedMarker;
  }
  return MarkerKind::Reference;
}

// What the marker inside a marker gave: the outer marker spelled anew from it, for the next
// pass; or, spelled in part by run data, what it may read.
void take_nested(Evaluation& work, const std::string& marker,
                 std::expected<std::string, Messages>&& inner, const Provenance& spelled) {
  if (!inner) {
    work.pass.fail(std::move(inner.error()));
    return;
  }
  work.seen.add(spelled);
  // Steps the configuration wrote after a name run data spelled run in a later pass.
  if (spelled_by_run_data(*inner) && !runs_written_steps(*inner, work.seen.confidential)) {
    substitute_data_spelled(work, marker, *inner, spelled.confidential,
                            [&] { return work.shown_marker(marker); });
    return;
  }
  std::string rewritten = marker_of(*inner);
  if (spelled.confidential) work.written_as.emplace(rewritten, work.shown_marker(marker));
  work.rebuild(replace_all(work.current, marker, rewritten));
}

// What a reference alone gave. Run data comes marked as such, and what it did not give is run
// data all the same: a marker it spells reads run data only.
void take_reference(Evaluation& work, const std::string& content, const std::string& marker,
                    const std::string& reference, std::expected<std::string, Messages>&& value) {
  const bool data = is_data_reference(reference);
  if (value) {
    const bool required = !work.context.required.name.empty();
    if (data && required && names_null(reference, *value, work.context) &&
        work.refuse_null(work.shown_marker(marker))) {
      return;
    }
    work.seen.note(reference, *value);
    if (confidential_value(reference, *value)) work.note_hidden(marker, *value);
    std::string text = data ? as_data(held_value(reference, std::move(*value))) : std::move(*value);
    if (resolves_anew(content)) {
      work.rebuild(replace_first(work.current, marker, text));
    } else {
      work.substitute(marker, text);
    }
    return;
  }
  if (!value.error().empty()) {
    if (!work.refuse_unresolved(work.shown_marker(marker), value.error())) {
      work.pass.fail(std::move(value.error()));
    }
    return;
  }
  if (work.refuse_unresolved(work.shown_marker(marker), {})) return;
  work.rebuild(replace_all(work.current, marker, data ? as_data("null") : std::string("null")));
  work.resolved_markers.insert(marker);
  warn_unresolved(work.shown_marker(marker));
}

// A marker's base reference and the steps written after it, and its value as it goes through
// them.
struct Pipeline {
  std::string base;
  std::vector<Filter> steps;
  std::size_t next = 0;  // the step to apply next
  bool failed = false;
  bool data_base = false;     // the base reads run data
  bool tainted = false;       // run data went into the value: what the steps make of it is data
  bool confidential = false;  // the base reads a confidential source: messages name it instead
  bool no_base = false;       // the base gave no value; `reasons` says why, when it says
  bool null_base = false;     // the base names run data that is JSON null
  Messages reasons;
  std::string shown;          // what they show in its place
  std::string base_text;      // the confidential value, kept out of every message
  TemplateValue value;
  // The base as written with the run data that spelled it in place, when run data did: it is
  // read as a path into run data (runs_written_steps said so).
  std::optional<std::string> spelled_base;
};

// The base reference, then every step in written order.
std::vector<std::string_view> split_at_steps(std::string_view reference) {
  std::vector<std::string_view> pieces;
  for (auto cut = reference.find("->"); cut != std::string_view::npos; cut = reference.find("->")) {
    pieces.push_back(reference.substr(0, cut));
    reference.remove_prefix(cut + 2);
  }
  pieces.push_back(reference);
  return pieces;
}

// The pipeline a marker writes, or nothing when a step is no filter (the pass then fails with
// its message; a marker spelled from confidential values is named as it was written).
std::optional<Pipeline> read_pipeline(Evaluation& work, const std::string& marker,
                                      std::string_view reference) {
  const auto pieces = split_at_steps(reference);
  const bool respelled = work.written_as.contains(marker);
  Pipeline pipeline;
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    auto filter = parse_filter(trim(pieces[k]));
    if (!filter) {
      work.pass.errors.push_back("Failed to parse interpolation: " +
                                 (respelled ? "a step of " + work.shown_marker(marker) +
                                                  " is no filter"
                                            : filter.error()));
      return std::nullopt;
    }
    pipeline.steps.push_back(std::move(*filter));
  }
  pipeline.base = std::string(trim(pieces[0]));
  pipeline.data_base = is_data_reference(pipeline.base);
  pipeline.tainted = pipeline.data_base;
  pipeline.confidential = reads_confidential_source(pipeline.base);
  pipeline.shown = respelled ? work.shown_marker(marker) : std::string(named_source(pipeline.base));
  if (holds_data(pipeline.base)) {
    const std::string_view content = std::string_view(marker).substr(2, marker.size() - 3);
    pipeline.spelled_base = std::string(trim(content.substr(0, content.find("->"))));
    pipeline.data_base = pipeline.tainted = true;
    pipeline.confidential = false;
  }
  return pipeline;
}

// The value of a base that run data spelled, as far as a path into run data reads it.
std::expected<std::string, Messages> read_spelled_base(const Pipeline& pipeline,
                                                      const InterpolationContext& context) {
  if (!pipeline.spelled_base) return std::unexpected(Messages{});
  auto read = read_data_spelled(*pipeline.spelled_base, context);
  if (!read) return std::unexpected(Messages{});
  return std::move(*read);
}

// The base's value, the steps' first input: null when the base resolved to nothing.
void start_pipeline(Evaluation& work, Pipeline& pipeline,
                    std::expected<std::string, Messages>&& resolved) {
  if (!resolved) {
    pipeline.no_base = true;
    pipeline.reasons = std::move(resolved.error());
    return;
  }
  work.seen.note(pipeline.base, *resolved);
  pipeline.null_base = pipeline.data_base && !pipeline.spelled_base &&
                       names_null(pipeline.base, *resolved, work.context);
  if (holds_data(*resolved)) {
    // A trusted value built with run data (a template whose parameters read the request): the
    // steps see its text, and what they make of it is data.
    pipeline.tainted = true;
    drop_data_marks(*resolved);
  }
  if (pipeline.confidential) pipeline.base_text = *resolved;
  if (pipeline.data_base) {
    pipeline.value = held_value(pipeline.base, std::move(*resolved));
  } else {
    pipeline.value = pipeline.tainted ? protect(std::move(*resolved)) : std::move(*resolved);
  }
}

// What one step gave becomes the next step's input, or the pipeline fails with its messages.
void take_step(Evaluation& work, Pipeline& pipeline,
               std::expected<TemplateValue, Messages>&& next) {
  if (!next) {
    if (pipeline.confidential) {
      hide_value(next.error(), pipeline.base_text, pipeline.shown);
      hide_value(next.error(), value_text(pipeline.value), pipeline.shown);
    }
    pipeline.failed = true;
    work.pass.fail(std::move(next.error()));
    return;
  }
  pipeline.value = std::move(*next);
  if (pipeline.tainted) protect_value(pipeline.value);
  if (const auto* built = std::get_if<std::string>(&pipeline.value); built && !work.over) {
    work.over = work.spent.spend_bytes(built->size());
  }
  ++pipeline.next;
}

// What a step reads: the value, except that `default` reads a value still holding the JSON null
// its base named as null, so that a member missing from present run data (a query parameter the
// request did not send) falls back as one the run input lacks altogether does.
const TemplateValue& step_input(const Pipeline& pipeline, const Filter& step) {
  static const TemplateValue null;
  if (step.name != "default" || !pipeline.null_base) return pipeline.value;
  const auto* text = std::get_if<std::string>(&pipeline.value);
  return text && *text == "null" ? null : pipeline.value;
}

// Applies the steps that complete at once, each one against the budget, up to the `path` step
// that needs a resolution of its own: that one is returned, not applied. Nothing once the steps
// are done or failed.
const Filter* run_plain_steps(Evaluation& work, Pipeline& pipeline) {
  while (!pipeline.failed && pipeline.next < pipeline.steps.size()) {
    const Filter& step = pipeline.steps[pipeline.next];
    if (!work.over) work.over = work.spent.spend_steps(1);
    if (work.over) {
      pipeline.failed = true;
      break;
    }
    if (step.name == "path") return &step;
    const TemplateValue& input = step_input(pipeline, step);
    if (pipeline.confidential) {
      const HiddenValueScope hidden(pipeline.shown);
      take_step(work, pipeline, apply_plain_filter(step, input, work.context));
    } else {
      take_step(work, pipeline, apply_plain_filter(step, input, work.context));
    }
  }
  return nullptr;
}

// The marker replaced by what the last step gave.
void finish_pipeline(Evaluation& work, const std::string& marker, Pipeline& pipeline) {
  if (pipeline.failed) return;
  // A base that gave no value stands only where a `default` step gives one in its place.
  const auto falls_back = [&] {
    return std::any_of(pipeline.steps.begin(), pipeline.steps.end(),
                       [](const Filter& step) { return step.name == "default"; });
  };
  if (pipeline.no_base && !falls_back() &&
      work.refuse_unresolved(work.shown_marker(marker), std::move(pipeline.reasons))) {
    return;
  }
  std::string out = value_text(pipeline.value);
  // Null at the end, whether a step gave it or the steps kept the null the base named.
  const bool null = std::holds_alternative<std::monostate>(pipeline.value) ||
                    (pipeline.null_base && out == "null");
  if (null && work.refuse_null(work.shown_marker(marker))) return;
  if (pipeline.confidential) work.note_hidden(marker, out);
  work.substitute(marker, pipeline.tainted ? as_data(std::move(out)) : out);
}

// The end of a pass: its failure, the text when it changed nothing, else nothing (another pass
// follows).
std::optional<std::expected<std::string, Messages>> end_of_pass(Evaluation& work,
                                                                 std::int32_t passes) {
  if (work.over) return std::unexpected(Messages{*work.over});
  if (!work.pass.errors.empty()) return std::unexpected(std::move(work.pass.errors));
  if (!work.pass.changed) return std::move(work.current);
  if (passes >= max_interpolation_passes) {
    return std::unexpected(Messages{"Maximum interpolation iterations exceeded"});
  }
  return std::nullopt;
}

// Lets the other tasks of the thread run, as a long resolution does between markers.
boost::asio::awaitable<void> let_others_run() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// The pass loop. Each marker is worked out by the road its kind takes; only the resolutions that
// may suspend are awaited here, so that no marker costs a coroutine more than it reads.
Resolution<std::string> interpolate(std::string text, const InterpolationContext& context,
                                    std::uint32_t depth, Provenance* provenance) {
  if (is_input_line(text)) co_return std::move(text);
  const OpenEvaluation open(*context.budget, depth);
  if (!open.opened()) co_return std::unexpected(Messages{"Maximum interpolation depth exceeded"});
  // Most texts hold no marker: they cost no more than looking.
  auto markers = find_action_markers(text);
  if (markers.empty()) co_return std::move(text);
  Provenance own;
  Evaluation work(context, provenance ? *provenance : own, std::move(text));
  for (std::int32_t passes = 1; !markers.empty(); ++passes) {
    if (auto past = work.start_pass(markers.size())) co_return std::unexpected(Messages{*past});
    for (const auto& content : markers) {
      if (const auto& past = work.next_marker()) co_return std::unexpected(Messages{*past});
      if (work.spent.time_to_yield()) {
        auto op = let_others_run();
        co_await std::move(op);
      }
      const std::string marker = marker_of(content);
      if (worked_out_already(work, content, marker)) continue;
      if (spelled_by_run_data(content) && !runs_written_steps(content, work.seen.confidential)) {
        substitute_data_spelled(work, marker, content, work.seen.confidential,
                                [&] { return data_spelled_directive(marker, work.seen); });
        continue;
      }
      const std::string reference = unescape_pipes(content);
      switch (const MarkerKind kind = marker_kind(content, reference)) {
        case MarkerKind::Pipeline: {
          auto pipeline = read_pipeline(work, marker, reference);
          if (!pipeline) break;
          auto base = read_spelled_base(*pipeline, context);
          if (!pipeline->spelled_base) {
            auto base_op = resolve(pipeline->base, context);
            base = co_await std::move(base_op);
          }
          start_pipeline(work, *pipeline, std::move(base));
          while (const Filter* path = run_plain_steps(work, *pipeline)) {
            auto step_op = apply_filter(*path, pipeline->value, context, depth);
            auto step = co_await std::move(step_op);
            take_step(work, *pipeline, std::move(step));
          }
          finish_pipeline(work, marker, *pipeline);
          break;
        }
        case MarkerKind::NestedMarker:
        case MarkerKind::EscapedMarker: {
          // Resolved as written, so that the bars escaped around a nested marker are still
          // escaped in the marker it makes.
          Provenance spelled;
          auto op = interpolate(kind == MarkerKind::NestedMarker ? content : reference, context,
                                depth + 1, &spelled);
          auto inner = co_await std::move(op);
          take_nested(work, marker, std::move(inner), spelled);
          break;
        }
        case MarkerKind::Reference: {
          auto op = resolve(reference, context);
          auto value = co_await std::move(op);
          take_reference(work, content, marker, reference, std::move(value));
          break;
        }
      }
    }
    if (auto end = end_of_pass(work, passes)) co_return std::move(*end);
    markers = find_action_markers(work.current);
  }
  co_return std::move(work.current);
}

}  // namespace

Resolution<std::string> evaluate_template(std::string text, const InterpolationContext& context) {
  if (is_input_line(text)) co_return std::move(text);
  auto op = under_budget(context, [&text](const InterpolationContext& c) {
    return interpolate(std::move(text), c, 0, nullptr);
  });
  auto out = co_await std::move(op);
  if (!out) {
    for (auto& message : out.error()) drop_data_marks(message);
    co_return out;
  }
  co_return restore_openers(std::move(*out));
}

}  // namespace corvane::templates
