/*
 * Replaces references inside settings with values of the current run, through two callbacks held
 * by run.services. Request references are recognised only when they make up the whole text, and
 * the state arguments use them. Markers, which open with "a|" and close with "|", may also stand
 * inside longer text, and flags and lists use them. When the callback is absent, a setting stays
 * as written. These coroutines hold the run by reference, so it must outlive the await.
 */
#include "runners/references.hpp"

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "runners/execute_action.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

// Gives nothing both when there is no resolver and when the resolver has no value; the caller then
// keeps the marker as written. run.services itself must be set, as only the callback in it is
// tested.
boost::asio::awaitable<std::optional<boost::json::value>> resolve_marker(std::string marker,
                                                                         const RunContext& run) {
  if (!run.services->resolve_references) co_return std::nullopt;
  auto op = run.services->resolve_references(std::move(marker), run);
  auto resolved = co_await std::move(op);
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

}  // namespace

std::string value_text(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return json::to_text(value);
}

// Three outcomes: nothing when the text is no whole reference or no extractor exists, JSON null
// when the reference finds nothing, else the value with its type. Callers treat the first two
// differently.
boost::asio::awaitable<std::optional<boost::json::value>> resolve_whole_request_reference(
    std::string text, const RunContext& run) {
  auto inner = whole_reference_inner(text);
  if (!inner || !run.services->extract_request_value) co_return std::nullopt;
  auto op = run.services->extract_request_value(std::string(*inner), run);
  auto value = co_await std::move(op);
  // A reference that names nothing reads as null, like a sub-path that finds nothing.
  co_return value ? std::move(*value) : boost::json::value();
}

boost::asio::awaitable<std::string> resolve_request_text(std::string text, const RunContext& run) {
  auto op = resolve_whole_request_reference(text, run);
  auto value = co_await std::move(op);
  // A text setting cannot hold null, so a reference that finds nothing stays as its own text. A
  // found number 5 becomes "5".
  if (!value || value->is_null()) co_return text;
  co_return value_text(*value);
}

boost::asio::awaitable<std::optional<std::string>> resolve_optional_request_text(
    std::optional<std::string> text, const RunContext& run) {
  // An unset setting stays unset instead of becoming an empty text.
  if (!text) co_return std::nullopt;
  auto op = resolve_request_text(std::move(*text), run);
  co_return co_await std::move(op);
}

boost::asio::awaitable<boost::json::value> resolve_request_value(boost::json::value value,
                                                                 const RunContext& run) {
  if (!value.is_string()) co_return value;
  auto op = resolve_whole_request_reference(std::string(value.get_string()), run);
  auto resolved = co_await std::move(op);
  // Tests for a result, not for null: a reference that finds nothing replaces the value with JSON
  // null, where resolve_request_text would keep the text.
  if (resolved) co_return std::move(*resolved);
  co_return value;
}

// Only the value keeps the JSON type of what it refers to; key, namespace and ttl become texts.
boost::asio::awaitable<config::StateSet> resolve_state_set_arguments(config::StateSet set,
                                                                    const RunContext& run) {
  auto key = resolve_request_text(set.key, run);
  set.key = co_await std::move(key);
  auto value = resolve_request_value(set.value, run);
  set.value = co_await std::move(value);
  auto ns = resolve_optional_request_text(set.namespace_, run);
  set.namespace_ = co_await std::move(ns);
  auto ttl = resolve_optional_request_text(set.ttl, run);
  set.ttl = co_await std::move(ttl);
  co_return set;
}

// Alternatives are told apart by index because some share a type. Each result must be rebuilt
// under the index it came with, otherwise a delete (3) would come back as a get (0). Reordering
// the variant means changing the numbers here.
boost::asio::awaitable<config::StateAction> resolve_state_arguments(config::StateAction action,
                                                                   const RunContext& run) {
  switch (action.index()) {
    case 0:    // get
    case 3: {  // delete: its default stays as written
      bool is_get = action.index() == 0;
      auto get = is_get ? std::get<0>(action) : std::get<3>(action);
      auto key = resolve_request_text(get.key, run);
      get.key = co_await std::move(key);
      auto ns = resolve_optional_request_text(get.namespace_, run);
      get.namespace_ = co_await std::move(ns);
      if (is_get && get.default_) {
        auto d = resolve_request_value(*get.default_, run);
        get.default_ = co_await std::move(d);
      }
      if (is_get) co_return config::StateAction(std::in_place_index<0>, std::move(get));
      co_return config::StateAction(std::in_place_index<3>, std::move(get));
    }
    case 1:
    case 2: {
      std::size_t which = action.index();
      auto set = which == 1 ? std::get<1>(action) : std::get<2>(action);
      auto op = resolve_state_set_arguments(std::move(set), run);
      auto resolved = co_await std::move(op);
      if (which == 1) co_return config::StateAction(std::in_place_index<1>, std::move(resolved));
      co_return config::StateAction(std::in_place_index<2>, std::move(resolved));
    }
    // Expects index 4; for any other alternative std::get would throw.
    default: {
      auto seen = std::get<4>(action);
      auto id = resolve_request_text(seen.id, run);
      seen.id = co_await std::move(id);
      auto key = resolve_request_text(seen.key, run);
      seen.key = co_await std::move(key);
      auto ns = resolve_optional_request_text(seen.namespace_, run);
      seen.namespace_ = co_await std::move(ns);
      auto ttl = resolve_optional_request_text(seen.ttl, run);
      seen.ttl = co_await std::move(ttl);
      co_return config::StateAction(std::in_place_index<4>, std::move(seen));
    }
  }
}

// A text that is one single marker takes the resolved value with its type, so a flag can become a
// real bool. Markers within longer text are written in as text, and the result is a string.
boost::asio::awaitable<boost::json::value> resolve_marked_value(boost::json::value value,
                                                                const RunContext& run) {
  if (!value.is_string()) co_return value;
  std::string text(value.get_string());
  if (text.find("a|") == std::string::npos) co_return value;
  // The length check keeps out "a|" alone, where one bar would serve as both opening and end. The
  // second search sends "a|x|a|y|" to the loop below.
  if (text.size() >= 3 && text.starts_with("a|") && text.ends_with("|") &&
      text.find("a|", 2) == std::string::npos) {
    auto op = resolve_marker(text, run);
    auto resolved = co_await std::move(op);
    if (resolved) co_return std::move(*resolved);
    co_return value;
  }
  std::string out;
  std::size_t pos = 0;
  // For "id-a|x|!" with x resolving to 7: "id-" is copied, the marker "a|x|" gives "7", and the
  // rest "!" follows, making "id-7!".
  while (pos < text.size()) {
    auto open = text.find("a|", pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    // The search starts after the opening, whose own bar would otherwise be taken for the end.
    auto close = text.find('|', open + 2);
    // An opening without an end is plain text and is copied as it stands.
    if (close == std::string::npos) {
      out.append(text, open, std::string::npos);
      break;
    }
    std::string marker = text.substr(open, close - open + 1);
    auto op = resolve_marker(marker, run);
    auto resolved = co_await std::move(op);
    out += resolved ? value_text(*resolved) : marker;
    // Scanning goes on in the source text, not in the output, so a resolved value that itself
    // contains "a|" is not expanded again.
    pos = close + 1;
  }
  co_return boost::json::value(out);
}

// Absent means false. Besides a JSON bool only the text "true", in any ASCII case, switches the
// flag on; a number 1 does not.
boost::asio::awaitable<bool> resolve_flag(std::optional<boost::json::value> value,
                                          const RunContext& run) {
  if (!value) co_return false;
  auto op = resolve_marked_value(std::move(*value), run);
  auto v = co_await std::move(op);
  if (v.is_bool()) co_return v.get_bool();
  co_return v.is_string() && text::equals_ascii_nocase(v.get_string(), "true");
}

boost::asio::awaitable<std::vector<std::string>> resolve_text_list(boost::json::value value,
                                                                   const RunContext& run) {
  auto op = resolve_marked_value(std::move(value), run);
  auto v = co_await std::move(op);
  std::vector<std::string> out;
  // A lone text becomes a list of one, and elements that are not texts are skipped: ["x", 5] gives
  // just "x". Markers inside array elements are not resolved. Any other type gives an empty list,
  // which the publish kinds report as an error.
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  } else if (v.is_string()) {
    out.emplace_back(v.get_string());
  }
  co_return out;
}

}  // namespace corvane::runners
