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

#include "core/env_settings.hpp"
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

// Whether confidential values went into a text. (Run data marks itself in the text.)
struct Provenance {
  bool confidential = false;  // variables, secrets, the environment, templates

  // A confidential value that holds a marker is markup (a template): what it resolves to is
  // noted when it resolves. One asked for escaped is data, and stays confidential all the same.
  void note(std::string_view reference, std::string_view value) {
    if (reads_confidential_source(reference) &&
        (is_data_reference(reference) || value.find("a|") == std::string_view::npos)) {
      confidential = true;
    }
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
std::optional<std::string> read_data_spelled(std::string_view marked,
                                             const InterpolationContext& context) {
  const auto [inner, mode] = split_escaping_mode(marked);
  const std::string path = unescape_pipes(without_data_marks(inner));
  const InputData* input = context.input ? context.input.get() : nullptr;
  auto value = extract_request_value(path, input, context.results.get(), SubPaths::PathsOnly);
  if (!value) return std::nullopt;
  return render_value_with_mode(*value, mode);
}

// What stands for a marker spelled, at least in part, by run data: the run data it names, itself
// as text when it names a trusted source, or "null" (unresolved) when it names nothing or may read
// nothing. Whatever it is, it is data.
struct DataSpelled {
  std::string text;
  bool unresolved = false;
};

DataSpelled resolve_data_spelled(std::string_view marked, Spelling spelling,
                                 const InterpolationContext& context) {
  const std::string written = without_data_marks(marked);
  switch (reference_reach(unescape_pipes(written), spelling)) {
    case Reach::Text: return {as_data(protect("a|" + written + "|"))};
    case Reach::RunData:
      if (auto read = read_data_spelled(marked, context)) {
        return {as_data(hold_run_data(std::move(*read)))};
      }
      break;
    case Reach::Sources:
    case Reach::Nothing: break;
  }
  return {as_data("null"), true};
}

// Messages of a step that failed on a confidential value name the reference instead. The steps
// that quote their value already do (HiddenValueScope); this catches any other text of it.
void hide_value(Messages& messages, std::string_view value, const std::string& shown) {
  if (value.size() < 4) return;
  for (auto& m : messages) {
    if (m.find(value) != std::string::npos) m = replace_all(m, value, shown);
  }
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
  if (!context.input) return extract_request_value(body, nullptr, context.results.get());
  return extract_request_value(body, context.input.get(), context.results.get());
}

std::expected<std::string, Messages> resolve_run_reference(std::string_view reference,
                                                           const InterpolationContext& context) {
  const auto [inner, mode] = split_escaping_mode(reference);
  auto value = read_run_value(inner, context);
  if (!value) return std::unexpected(Messages{});
  return render_value_with_mode(*value, mode);
}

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

Resolution<std::string> interpolate(std::string text, const InterpolationContext& context,
                                    std::uint32_t depth, Provenance* provenance) {
  if (is_input_line(text)) co_return std::move(text);
  ResolutionBudget& spent = *context.budget;
  if (depth > max_interpolation_depth || !spent.enter_evaluation()) {
    co_return std::unexpected(Messages{"Maximum interpolation depth exceeded"});
  }
  struct Open {
    ResolutionBudget& spent;
    ~Open() { spent.leave_evaluation(); }
  } open{spent};
  // What went into this text, for the caller that spells a marker from it.
  Provenance own;
  Provenance& seen = provenance ? *provenance : own;
  std::string current = std::move(text);
  std::int32_t budget = max_interpolation_passes;
  std::unordered_set<std::string> resolved_markers;
  // Markers spelled from confidential values, by the marker that was written: messages and log
  // lines show what was written.
  std::unordered_map<std::string, std::string> written_as;
  auto shown_marker = [&](const std::string& marker) -> std::string {
    auto it = written_as.find(marker);
    return it == written_as.end() ? marker : it->second;
  };

  // Every text the pass builds replaces the current one and counts against the budget.
  std::optional<std::string> over;
  auto rebuild = [&](std::string next) {
    current = std::move(next);
    if (!over) over = spent.spend_bytes(current.size());
  };

  while (true) {
    const auto markers = find_action_markers(current);
    if (markers.empty()) co_return current;
    if (auto past = spent.spend_steps(markers.size())) co_return std::unexpected(Messages{*past});
    Messages errors;
    bool changed = false;
    // A marker listed again in the same pass was replaced everywhere the first time (or failed
    // the same way): only its messages are given again.
    std::unordered_map<std::string_view, Messages> handled;
    std::optional<std::pair<std::string_view, std::size_t>> last;  // content, errors before it
    const auto settle = [&] {
      if (!last) return;
      handled.emplace(last->first, Messages(errors.begin() + static_cast<std::ptrdiff_t>(last->second),
                                            errors.end()));
      last.reset();
    };

    for (const auto& content : markers) {
      settle();
      if (over) co_return std::unexpected(Messages{*over});
      if (spent.time_to_yield()) {
        // A long resolution lets the other tasks of its thread run between markers.
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      const std::string marker = "a|" + content + "|";
      const bool is_uuid = content == "uuid";
      if (!is_uuid && resolved_markers.contains(marker)) continue;
      if (!is_uuid) {
        auto seen_before = handled.find(content);
        if (seen_before != handled.end()) {
          errors.insert(errors.end(), seen_before->second.begin(), seen_before->second.end());
          continue;
        }
      }
      if (!is_uuid) last.emplace(content, errors.size());
      const auto wrapper = find_wrapper(current, marker);

      if (holds_data(content)) {
        // Run data stands between the bars of this marker: an earlier substitution put it there,
        // next to the configuration's text. What the marker reads is decided by that alone.
        auto value = resolve_data_spelled(content, Spelling{true, seen.confidential}, context);
        if (value.unresolved) warn_unresolved(data_spelled_directive(marker, seen));
        rebuild(replace_marker(current, marker, wrapper, value.text));
        resolved_markers.insert(marker);
        changed = true;
        continue;
      }

      const std::string reference = unescape_pipes(content);
      // A marker inside this one is resolved first, whatever steps follow it. It is resolved as
      // written, so that the bars escaped around it are still escaped in the marker it makes.
      const bool nests = content.find('|') != std::string::npos &&
                         !find_action_marker_spans(content).empty();
      if (!nests && reference.find("->") != std::string::npos) {
        // A pipeline: the base reference, then every step in written order.
        std::vector<std::string_view> pieces;
        std::string_view rest = reference;
        for (auto cut = rest.find("->"); cut != std::string_view::npos; cut = rest.find("->")) {
          pieces.push_back(rest.substr(0, cut));
          rest.remove_prefix(cut + 2);
        }
        pieces.push_back(rest);
        const bool respelled = written_as.contains(marker);
        std::vector<Filter> filters;
        bool parsed = true;
        for (std::size_t k = 1; k < pieces.size(); ++k) {
          auto filter = parse_filter(trim(pieces[k]));
          if (!filter) {
            errors.push_back("Failed to parse interpolation: " +
                             (respelled ? "a step of " + shown_marker(marker) + " is no filter"
                                        : filter.error()));
            parsed = false;
            break;
          }
          filters.push_back(std::move(*filter));
        }
        if (!parsed) continue;
        const std::string base(trim(pieces[0]));
        const bool data_base = is_data_reference(base);
        bool tainted = data_base;
        const bool confidential = reads_confidential_source(base);
        const std::string shown =
            respelled ? shown_marker(marker) : std::string(named_source(base));
        TemplateValue value;
        std::string base_text;
        auto base_op = resolve(base, context);
        auto resolved = co_await std::move(base_op);
        if (resolved) {
          seen.note(base, *resolved);
          if (holds_data(*resolved)) {
            // A trusted value built with run data (a template whose parameters read the
            // request): the steps see its text, and what they make of it is data.
            tainted = true;
            drop_data_marks(*resolved);
          }
          if (confidential) base_text = *resolved;
          if (data_base) {
            value = held_value(base, std::move(*resolved));
          } else {
            value = tainted ? protect(std::move(*resolved)) : std::move(*resolved);
          }
        }
        bool failed = false;
        for (const auto& filter : filters) {
          if (!over) over = spent.spend_steps(1);
          if (over) {
            failed = true;
            break;
          }
          std::expected<TemplateValue, Messages> next;
          if (filter.name == "path") {
            auto op = apply_filter(filter, value, context, depth);
            next = co_await std::move(op);
          } else if (confidential) {
            const HiddenValueScope hidden(shown);
            next = apply_plain_filter(filter, value, context);
          } else {
            next = apply_plain_filter(filter, value, context);
          }
          if (!next) {
            if (confidential) {
              hide_value(next.error(), base_text, shown);
              hide_value(next.error(), value_text(value), shown);
            }
            errors.insert(errors.end(), next.error().begin(), next.error().end());
            failed = true;
            break;
          }
          value = std::move(*next);
          if (tainted) protect_value(value);
          if (const auto* built = std::get_if<std::string>(&value); built && !over) {
            over = spent.spend_bytes(built->size());
          }
        }
        if (failed) continue;
        std::string out = value_text(value);
        rebuild(replace_marker(current, marker, wrapper, tainted ? as_data(std::move(out)) : out));
        resolved_markers.insert(marker);
        changed = true;
      } else if (nests || reference.find("a|") != std::string::npos) {
        Provenance spelled;
        auto op = interpolate(nests ? content : reference, context, depth + 1, &spelled);
        auto inner = co_await std::move(op);
        if (!inner) {
          errors.insert(errors.end(), inner.error().begin(), inner.error().end());
          continue;
        }
        seen.add(spelled);
        if (holds_data(*inner)) {
          // A reference spelled, even in part, by request or action data may read run data and
          // nothing else: no source, no pipeline step, no further marker.
          auto value = resolve_data_spelled(*inner, Spelling{true, spelled.confidential}, context);
          if (value.unresolved) warn_unresolved(shown_marker(marker));
          rebuild(replace_marker(current, marker, wrapper, value.text));
          resolved_markers.insert(marker);
          changed = true;
          continue;
        }
        std::string rewritten = "a|" + *inner + "|";
        if (spelled.confidential) written_as.emplace(rewritten, shown_marker(marker));
        rebuild(replace_all(current, marker, rewritten));
        changed = true;
      } else {
        auto op = resolve(reference, context);
        auto v = co_await std::move(op);
        const bool data = is_data_reference(reference);
        if (v) {
          seen.note(reference, *v);
          std::string text_value =
              data ? as_data(held_value(reference, std::move(*v))) : std::move(*v);
          if (is_uuid) {
            rebuild(replace_first(current, marker, text_value));
          } else {
            rebuild(replace_marker(current, marker, wrapper, text_value));
            resolved_markers.insert(marker);
          }
          changed = true;
        } else if (!v.error().empty()) {
          errors.insert(errors.end(), v.error().begin(), v.error().end());
        } else {
          // What run data did not give is run data all the same: a marker it spells reads run
          // data only.
          rebuild(replace_all(current, marker, data ? as_data("null") : std::string("null")));
          resolved_markers.insert(marker);
          changed = true;
          warn_unresolved(shown_marker(marker));
        }
      }
    }

    if (over) co_return std::unexpected(Messages{*over});
    if (!errors.empty()) co_return std::unexpected(std::move(errors));
    if (!changed) co_return current;
    if (--budget <= 0) {
      co_return std::unexpected(Messages{"Maximum interpolation iterations exceeded"});
    }
  }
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
