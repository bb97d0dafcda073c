/*
 * Replaces the run-time markers in a document operation's six inputs, one input after another,
 * with values from the caller's resolver. Each input is parsed if it is JSON text, its marker
 * strings are gathered as pointers, and one resolver call supplies the values written back through
 * them. The first error ends the whole operation, so a partly resolved one is never returned.
 */
#include "databases/mongodb/document_inputs.hpp"

#include <boost/json.hpp>

#include "config/resolution/marked_slots.hpp"
#include "core/json_read.hpp"
#include "templates/reference_text.hpp"

namespace corvane::databases {

namespace json = boost::json;

namespace {

// The strings holding a marker, member names excluded.
void collect(json::value& v, std::vector<json::value*>& out) {
  if (v.is_string()) {
    if (config::text_has_marker(v.get_string())) out.push_back(&v);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) collect(e, out);
  } else if (v.is_object()) {
    // Only the value is visited, so a marker in a member name stays as written.
    for (auto& m : v.get_object()) collect(m.value(), out);
  }
}

// The first member name beginning with "$" in a value, at any depth.
std::optional<std::string> operator_name(const json::value& v) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (auto found = operator_name(e)) return found;
    }
  } else if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      // The search is depth first in member order: {"a": {"$gt": 1}, "$or": []} yields "$gt". Text
      // such as "$gt" standing as a value is not matched.
      if (m.key().starts_with('$')) return std::string(m.key());
      if (auto found = operator_name(m.value())) return found;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, std::string>> resolve_input(
    std::string_view name, std::optional<json::value>& input, bool operators_guarded,
    const MarkerResolver& markers) {
  // An input without markers stays untouched, so JSON text is not parsed here and needs no
  // resolver.
  if (!input || !config::value_has_marker(*input)) co_return std::expected<void, std::string>{};
  if (!markers) {
    co_return std::unexpected(std::string(name) + ": run-time markers cannot be resolved here");
  }
  // Must be taken before the input is parsed or overwritten, since it also decides the operator
  // check below.
  const bool whole =
      input->is_string() && templates::is_single_reference(std::string_view(input->get_string()));
  if (input->is_string() && !whole) {
    // Parsing comes before resolving, so quotes or braces in a resolved value stay data and cannot
    // add members.
    auto parsed = ::corvane::json::read_json(std::string_view(input->get_string()));
    if (!parsed) {
      co_return std::unexpected(
          std::string(name) +
          ": JSON text holding markers must be valid JSON as written (put each marker inside a "
          "JSON string): " +
          parsed.error().text());
    }
    *input = std::move(*parsed);
  }
  std::vector<json::value*> places;
  // The pointers stay valid until the write-back: nothing changes the tree in between, and each
  // one targets a string, which contains no other target.
  collect(*input, places);
  std::vector<MarkerValue> wanted;
  wanted.reserve(places.size());
  for (auto* place : places) wanted.push_back({std::string(place->get_string()), false});
  auto resolving = markers(std::move(wanted));
  auto values = co_await std::move(resolving);
  if (!values) co_return std::unexpected(std::move(values.error()));
  // Results are matched to places by position, so the counts must agree before indexing.
  if (values->size() != places.size()) {
    co_return std::unexpected(std::string(name) + ": run-time markers did not resolve");
  }
  for (std::size_t k = 0; k < places.size(); ++k) {
    json::value& value = (*values)[k];
    // Only the incoming value is searched: a "$gt" written in the configuration passes, while
    // {"age": marker} resolving to {"$gt": 0} is refused.
    auto found = operators_guarded && !whole ? operator_name(value) : std::nullopt;
    if (found) {
      co_return std::unexpected(std::string(name) +
                                ": a value from run-time data may not bring "
                                "the member name \"" +
                                *found + "\" (names beginning with \"$\" are operators)");
    }
    *places[k] = std::move(value);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<config::DocumentOperation, std::string>>
resolve_document_inputs(config::DocumentOperation operation, MarkerResolver markers) {
  struct Field {
    std::string_view name;
    std::optional<json::value>* input;
    bool guarded;
  };
  // The pointers refer to this coroutine's own copy of the operation, so resolving edits it in
  // place.
  const Field fields[] = {
      {"filter", &operation.filter, true},  {"pipeline", &operation.pipeline, true},
      {"insert", &operation.insert, false}, {"delete", &operation.delete_, true},
      {"update", &operation.update, true},  {"options", &operation.options, false},
  };
  for (const auto& field : fields) {
    // References to the field and resolver are passed on, which holds because each call is awaited
    // before the loop moves on.
    auto resolving = resolve_input(field.name, *field.input, field.guarded, markers);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  }
  co_return std::move(operation);
}

}  // namespace corvane::databases
