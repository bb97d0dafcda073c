// evaluate_assert: one test's target from its sources, the JWT preparation, then its operators.

#include <algorithm>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "assertions/assert_runner.hpp"
#include "assertions/check_operators.hpp"
#include "assertions/compare_helpers.hpp"
#include "assertions/expression.hpp"
#include "assertions/jwt_verify.hpp"
#include "config/types/test.hpp"
#include "core/json_paths.hpp"
#include "core/marker_text.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "jq/jq.hpp"
#include "templates/provenance.hpp"
#include "templates/reference_text.hpp"
#include "templates/request_values.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

using Resolved = std::expected<Interpolated, std::vector<std::string>>;

boost::asio::awaitable<Resolved> interpolate(const AssertServices& services, std::string text,
                                             const bj::value& input, const SharedResults& results) {
  if (!services.interpolate) {
    co_return std::unexpected(std::vector<std::string>{"template engine not available"});
  }
  auto op = services.interpolate(std::move(text), input, results);
  co_return co_await std::move(op);
}

// The confidential values a test's texts read, noted as its settings resolved and as the test
// resolved its own markers: its failure texts show their markers in their place.
using HiddenValues = std::vector<config::HiddenValue>;

TestOutcome failed_outcome(std::string message, const config::Test& test) {
  TestOutcome out;
  out.failed.push_back(std::move(message));
  out.http_code = test.http_code_on_error;
  return out;
}

// What each marker of an expression read: as the run resolved them with the test's settings,
// else as the configuration's loading read it, else resolved now, one by one; nothing when one
// does not resolve.
boost::asio::awaitable<std::optional<std::vector<config::MarkerValue>>> expression_values(
    const std::string& expression, const std::vector<text::MarkerSpan>& spans,
    const bj::value& data, const config::Test& test, const SharedResults& results,
    const AssertServices& services, HiddenValues& hidden) {
  if (test.expression_values && test.expression_values->size() == spans.size()) {
    co_return *test.expression_values;
  }
  std::vector<config::MarkerValue> values;
  for (const auto& span : spans) {
    const std::string marker = expression.substr(span.begin, span.end - span.begin);
    const auto loaded = std::find_if(test.hidden.begin(), test.hidden.end(),
                                     [&](const auto& note) { return note.marker == marker; });
    if (loaded != test.hidden.end()) {
      values.push_back({loaded->value, true});
      continue;
    }
    auto op = interpolate(services, marker, data, results);
    auto value = co_await std::move(op);
    if (!value) co_return std::nullopt;
    values.push_back({std::move(value->text), !value->hidden.empty()});
    hidden.insert(hidden.end(), value->hidden.begin(), value->hidden.end());
  }
  co_return values;
}

// Expression tests: the markers' values are bound as literal values, so data from the request can
// never add operators or names to the expression. The text shown in messages names a marker that
// read a confidential value as it is written.
boost::asio::awaitable<TestOutcome> expression_test(const std::string& expression,
                                                    const bj::value& data, const config::Test& test,
                                                    const SharedResults& results,
                                                    const AssertServices& services,
                                                    HiddenValues& hidden) {
  const auto spans = text::expression_marker_spans(expression);
  auto resolving = expression_values(expression, spans, data, test, results, services, hidden);
  auto values = co_await std::move(resolving);
  std::vector<ExprSlot> slots;
  std::string bound;    // the text parsed, with slot markers
  std::string display;  // the text shown in messages
  if (values) {
    std::size_t at = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const auto& span = spans[k];
      auto& value = (*values)[k];
      bound += expression.substr(at, span.begin - at);
      display += expression.substr(at, span.begin - at);
      bound += slot_marker(slots.size());
      display += value.confidential ? expression.substr(span.begin, span.end - span.begin)
                                    : value.value;
      slots.push_back(ExprSlot{std::move(value.value)});
      at = span.end;
    }
    bound += expression.substr(at);
    display += expression.substr(at);
  } else {
    // When interpolation fails the text is evaluated as written, markers included.
    bound = expression;
    display = expression;
  }
  TestOutcome out;
  auto result = evaluate_boolean(bound, slots);
  if (!result) {
    out.failed.push_back(failure_text(display, "expression", test, "failed, " + result.error()));
  } else if (*result) {
    out.passed.push_back(display + "::expression");
  } else {
    out.failed.push_back(failure_text(display, "expression", test, "failed"));
  }
  if (!out.failed.empty()) out.http_code = test.http_code_on_error;
  co_return out;
}

bj::value normalized_or_text(const std::string& text) {
  if (auto v = templates::normalize_json_text(text)) return std::move(*v);
  return bj::string(text);
}

enum class TokenOrganization : std::uint8_t { None, Own, Another };

// Whom a verified MCP token is for: the organization of its `org` claim, and those of an `aud` of
// organization UUIDs, which must include the run's. Tokens of one issuer may be accepted by
// several organizations' tools, and each is only for the organization it names; one that names
// none would pass them all.
TokenOrganization token_organization(const bj::value& claims, const Owner& owner) {
  const auto* object = claims.if_object();
  if (object == nullptr) return TokenOrganization::None;
  const Uuid& own = owner.organization_uuid();
  const bool organization = owner.is_organization();
  bool names_org = false;
  if (const auto* org = object->if_contains("org"); org && org->is_string()) {
    auto named = parse_uuid(org->get_string());
    if (named && (!organization || *named != own)) return TokenOrganization::Another;
    names_org = named.has_value();
  }
  bool names_any = false, names_own = false;
  auto look = [&](const bj::value& entry) {
    if (!entry.is_string()) return;
    auto named = parse_uuid(entry.get_string());
    if (!named) return;
    names_any = true;
    names_own = names_own || (organization && *named == own);
  };
  if (const auto* aud = object->if_contains("aud"); aud && aud->is_string()) {
    look(*aud);
  } else if (const auto* list = aud ? aud->if_array() : nullptr) {
    for (const auto& entry : *list) look(entry);
  }
  if (names_any && !names_own) return TokenOrganization::Another;
  return names_org || names_any ? TokenOrganization::Own : TokenOrganization::None;
}

std::optional<bj::value> pointer_value(const bj::value& data, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = data.find_pointer(pointer, ec);
  if (!found || ec) return std::nullopt;
  return *found;
}


using Target = std::expected<bj::value, std::string>;

// The target an `action` test names: the action's result at the test's path (`jq::` for jq), or
// the count of its result for "count()".
Target action_target(const config::Test& test, const SharedResults& results) {
  const auto& action = *test.action;
  if (test.pointer) {
    return std::unexpected(
        fmt::format("assert: `pointer` cannot be combined with `action` (action: {}) "
                    "— use `jq` instead",
                    action));
  }
  const std::string path = test.jq ? "jq::" + *test.jq : test.value.value_or("");
  if (path == "count()") {
    auto whole = templates::lookup_action_result(results.get(), action, "");
    if (!whole) return std::unexpected(whole.error());
    auto count = value_count(*whole);
    if (!count) return std::unexpected(count.error());
    return std::move(*count);
  }
  auto found = templates::lookup_action_result(results.get(), action, path);
  if (!found) return std::unexpected(found.error());
  return std::move(*found);
}

// The target of `action_value`: a literal, one marker's interpolated text (for arrows and nested
// markers), or the action result the marker names.
boost::asio::awaitable<Target> action_value_target(const std::string& text, const bj::value& data,
                                                   const SharedResults& results,
                                                   const AssertServices& services,
                                                   HiddenValues& hidden) {
  const auto markers = text::extract_action_markers(text);
  if (markers.empty()) co_return normalized_or_text(text);
  if (markers.size() > 1) {
    co_return std::unexpected(
        std::string("assert: action_value takes ONE marker (e.g. a|FetchUser::email|)"));
  }
  const auto& marker = markers[0];
  if (marker.find("->") != std::string::npos || marker.find("a|") != std::string::npos) {
    auto op = interpolate(services, text, data, results);
    auto resolved = co_await std::move(op);
    if (!resolved) {
      std::string joined;
      for (const auto& m : resolved.error()) {
        if (!joined.empty()) joined += "; ";
        joined += m;
      }
      co_return std::unexpected("assert: " + joined);
    }
    hidden.insert(hidden.end(), resolved->hidden.begin(), resolved->hidden.end());
    co_return normalized_or_text(resolved->text);
  }
  const auto sep = marker.find("::");
  const std::string name = sep == std::string::npos ? marker : marker.substr(0, sep);
  const std::string path = sep == std::string::npos ? std::string() : marker.substr(sep + 2);
  auto found = templates::lookup_action_result(results.get(), name, path);
  if (!found) co_return std::unexpected(found.error());
  co_return std::move(*found);
}

// The target from the checked data, by `jq`, the value's path or `pointer` (which then also
// label the check); a test that names none of them is an error.
std::expected<void, std::string> take_data_target(const config::Test& test,
                                                  const bj::value& data, bj::value& target,
                                                  std::string& label) {
  if (test.jq && !test.jq->empty()) {
    auto ran = jq::run_jq(*test.jq, data);
    if (!ran) return std::unexpected("jq error: unable to parse " + ran.error());
    target = std::move(*ran);
    label = *test.jq;
  } else if (!label.empty()) {
    if (!data.is_null()) {
      if (label == "count()") {
        auto count = value_count(data);
        if (!count) return std::unexpected(count.error());
        target = std::move(*count);
      } else if (auto found = json::value_at_simple_path(data, label)) {
        target = std::move(*found);
      }
    }
  } else if (test.pointer && !test.pointer->empty()) {
    if (auto found = pointer_value(data, *test.pointer)) target = std::move(*found);
    label = *test.pointer;
  } else {
    return std::unexpected(std::string("either 'value', 'jq' or 'pointer' should be defined"));
  }
  return {};
}

// The key set a JWT test names by URL, fetched into the owner's cache.
boost::asio::awaitable<std::expected<void, std::string>> fetch_test_jwks(
    const std::string& url, const AssertServices& services, const Owner& owner) {
  if (!services.jwks_cache) co_return std::unexpected(std::string("JWKS cache not available"));
  if (!services.jwks_fetcher) {
    co_return std::unexpected(fmt::format("GET {} failed: no HTTP client", url));
  }
  auto op = fetch_jwks(owner, url, *services.jwks_cache, *services.jwks_fetcher);
  co_return co_await std::move(op);
}

// Why a JWT test fails before its operator runs, if it does: the key set could not be fetched,
// or a verified MCP token names another organization or none (in the managed modes) or was
// revoked.
boost::asio::awaitable<std::optional<std::string>> jwt_refusal(
    const config::Test& test, const bj::value& target, const std::string& label,
    const CheckEnv& env, const AssertServices& services, const Owner& owner) {
  if (const auto* settings = std::get_if<config::JwtVerifyConfig>(&*test.is_valid_jwt);
      settings && settings->jwks_url) {
    auto fetching = fetch_test_jwks(*settings->jwks_url, services, owner);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return failure_text(label, "is_valid_jwt", test, fetched.error());
  }
  if (!target.is_string()) co_return std::nullopt;
  // Only a token whose signature and claims verify is looked into further: an unsigned claim set
  // must not reach the database or the lookup cache. A token that does not verify is left to the
  // operator, which reports why.
  auto parts = decode_jwt_parts(target.get_string());
  std::expected<bj::value, std::string> claims = std::unexpected(std::string());
  if (parts && parts->typ == "mcp") {
    claims = verify_jwt_token(target.get_string(), *test.is_valid_jwt, env.jwks,
                              env.now_millis / 1000);
  }
  if (claims && services.managed_mode) {
    const auto named = token_organization(*claims, owner);
    if (named == TokenOrganization::Another) {
      co_return failure_text(label, "is_valid_jwt", test, "MCP token names another organization");
    }
    if (named == TokenOrganization::None) {
      co_return failure_text(label, "is_valid_jwt", test, "MCP token names no organization");
    }
  }
  if (!claims || !parts->jti) co_return std::nullopt;
  bool reject = !parse_uuid(*parts->jti).has_value();
  if (!reject && services.mcp_tokens) {
    auto op = services.mcp_tokens->token_active(owner, *parts->jti);
    auto active = co_await std::move(op);
    // A lookup that fails leaves the token to the signature and claim checks.
    reject = active.has_value() && !*active;
  }
  if (reject) co_return failure_text(label, "is_valid_jwt", test, "MCP token revoked or expired");
  co_return std::nullopt;
}

using Evaluated = std::expected<TestOutcome, std::string>;

// One test, its failure texts as the operators word them; `hidden` gathers the confidential
// values the test resolved itself.
boost::asio::awaitable<Evaluated> evaluate_test(std::optional<std::string> path_override,
                                                std::optional<bj::value> target_override,
                                                const bj::value& data, const config::Test& test,
                                                const SharedResults& results,
                                                const AssertServices& services, const Owner& owner,
                                                HiddenValues& hidden) {
  if (test.expression) {
    auto op = expression_test(*test.expression, data, test, results, services, hidden);
    co_return co_await std::move(op);
  }

  // B. The target from the test's own sources.
  bj::value target = target_override ? std::move(*target_override) : bj::value();
  if (test.custom_value) target = bj::string(*test.custom_value);
  if (test.verify_schema && target.is_null()) target = data;
  if (test.compare_value && target.is_null()) target = data;
  if (test.action) {
    auto found = action_target(test, results);
    if (!found) co_return Evaluated(std::unexpect, std::move(found.error()));
    target = std::move(*found);
  } else if (test.action_value && results) {
    auto resolving = action_value_target(*test.action_value, data, results, services, hidden);
    auto found = co_await std::move(resolving);
    if (!found) co_return Evaluated(std::unexpect, std::move(found.error()));
    target = std::move(*found);
  }
  std::string label = path_override ? *path_override : test.value.value_or("");

  // C. The target from the checked data.
  if (target.is_null()) {
    auto taken = take_data_target(test, data, target, label);
    if (!taken) co_return Evaluated(std::unexpect, std::move(taken.error()));
  }

  CheckEnv env;
  env.now_millis = services.now();
  env.managed_mode = services.managed_mode;
  std::optional<OwnerJwks> jwks;
  if (services.jwks_cache) jwks.emplace(*services.jwks_cache, owner);
  env.jwks = jwks ? &*jwks : nullptr;

  // D. JWT preparation: the key set is fetched and the MCP token looked up before the operators.
  if (test.is_valid_jwt) {
    auto preparing = jwt_refusal(test, target, label, env, services, owner);
    auto refused = co_await std::move(preparing);
    if (refused) co_return failed_outcome(std::move(*refused), test);
  }

  // E. The operators.
  co_return apply_check(label, target, test, std::nullopt, env);
}

// What the tests of a `verify_schema` structure noted: their failures are the test's own.
void structure_notes(const config::ValueType& node, HiddenValues& hidden) {
  if (const auto* leaf = std::get_if<config::FieldType>(&node)) {
    if (!leaf->validate) return;
    const config::Test& test = **leaf->validate;
    hidden.insert(hidden.end(), test.hidden.begin(), test.hidden.end());
    if (test.verify_schema) structure_notes(test.verify_schema->structure, hidden);
  } else if (const auto* map = std::get_if<config::Box<config::ValueTypeMap>>(&node)) {
    for (const auto& [name, child] : **map) structure_notes(child, hidden);
  } else {
    for (const auto& child : std::get<std::vector<config::ValueType>>(node)) {
      structure_notes(child, hidden);
    }
  }
}

}  // namespace

// Whatever operator words a text, it shows in the place of each confidential value the test's
// texts read the marker that read it, never the value: this is the one place where that holds.
boost::asio::awaitable<std::expected<TestOutcome, std::string>> evaluate_assert(
    std::optional<std::string> path_override, std::optional<bj::value> target_override,
    const bj::value& data, const config::Test& test, SharedResults results,
    const AssertServices& services, const Owner& owner) {
  HiddenValues hidden = test.hidden;
  if (test.verify_schema) structure_notes(test.verify_schema->structure, hidden);
  auto op = evaluate_test(std::move(path_override), std::move(target_override), data, test,
                          results, services, owner, hidden);
  auto evaluated = co_await std::move(op);
  // A check's settings read the request body's bytes as they came, which need not be UTF-8: a
  // text that quotes them shows them as UTF-8 all the same.
  auto shown = [&hidden](std::string& text) {
    if (!hidden.empty()) text = templates::shown_text(text, hidden);
    if (!text::is_valid_utf8(text)) text = text::utf8_lossy(text);
  };
  if (!evaluated) {
    shown(evaluated.error());
    co_return evaluated;
  }
  for (auto* texts : {&evaluated->passed, &evaluated->failed}) {
    for (auto& text : *texts) shown(text);
  }
  co_return evaluated;
}

}  // namespace corvane::assertions
