// libFuzzer target for the template engine: the first part of the input is a template text, the
// second the text a request put in its body. The text goes through the marker readers, the
// filter parser of every pipeline step, and the pass evaluator with the date and text filters;
// every failure must be a message, and evaluation must end. No reference the request spelled may
// reach the sources: when the template cannot spell a "z" itself, no reference the sources are
// asked for holds one.

#include <chrono>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "fuzz_support.hpp"
#include "template_sources/function_filters.hpp"
#include "templates/engine.hpp"
#include "templates/markers.hpp"
#include "templates/reference_text.hpp"
#include "templates/template_value.hpp"

namespace {

using namespace corvane::templates;

// Run data for every reference, and one trusted value a template may name. Remembers whether a
// reference holding a "z" was asked for.
class Sources : public ReferenceSources {
 public:
  mutable bool asked_z = false;

  Resolution<std::string> resolve_variable(std::string reference,
                                           const InterpolationContext& context) const override {
    if (reference.find_first_of("zZ") != std::string::npos) asked_z = true;
    if (reference == "var::greeting") co_return std::string("hello a|body::name|");
    co_return resolve_run_reference(reference, context);
  }
};

// Whether a template could spell a "z" without the request: it writes one, or a step that can
// make one from other text (percent and JSON escapes decoded, digests in Base64).
bool may_spell_z(std::string_view text) {
  return text.find_first_of("zZ%\\") != std::string_view::npos ||
         text.find("hash") != std::string_view::npos;
}

corvane::core::Runtime& runtime() {
  static std::unique_ptr<corvane::core::Runtime> rt = [] {
    corvane::core::RuntimeOptions options;
    options.worker_threads = 1;
    return std::move(*corvane::core::Runtime::create(options));
  }();
  return *rt;
}

// Every "|"-separated step of each marker goes through the filter parser on its own.
void parse_steps(std::string_view text) {
  for (const auto& content : find_action_markers(text)) {
    (void)marker_root_name(content);
    std::string_view rest(content);
    for (;;) {
      const auto arrow = rest.find("->");
      if (arrow == std::string_view::npos) break;
      rest.remove_prefix(arrow + 2);
      const auto next = rest.find("->");
      auto step = parse_filter(rest.substr(0, next));
      if (!step) corvane::fuzz::check(!step.error().empty(), "empty filter error", content);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 2);
  const std::string_view text = parts[0];
  parse_steps(text);
  (void)is_single_reference(text);
  (void)normalize_json_text(text);
  (void)split_arguments(text);
  (void)unquote_argument(text);

  static Sources sources;
  sources.asked_z = false;
  static const corvane::template_sources::FunctionFilters filters(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); });
  InterpolationContext context;
  InputData input;
  boost::json::object body;
  body["name"] = std::string(parts[1]);
  body["n"] = 3;
  body["list"] = boost::json::parse(R"([3, "b", null, {"k": 1.5}])");
  input.body = std::move(body);
  input.params = boost::json::parse(R"({"q": "a|body::name|"})");
  input.headers = boost::json::parse(R"({"x-id": "7"})");
  input.method = "POST";
  input.path = "/orders";
  context.input = std::make_shared<InputData>(std::move(input));
  auto results = std::make_shared<ActionResults>();
  results->push_back({std::make_shared<const std::string>("Fetch"),
                      std::make_shared<const boost::json::value>(boost::json::parse(
                          R"({"status": 200, "body": {"items": [1, 2], "when": "2026-01-05"}})")),
                      true});
  context.results = std::move(results);
  context.sources = &sources;
  context.filters = &filters;
  context.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };

  auto out = corvane::core::block_on(runtime(), evaluate_template(std::string(text), context));
  if (!out) {
    for (const auto& m : out.error()) corvane::fuzz::check(!m.empty(), "empty message", text);
  }
  if (!may_spell_z(text)) {
    corvane::fuzz::check(!sources.asked_z, "a reference spelled by the request reached the sources",
                         text);
  }
  return 0;
}
