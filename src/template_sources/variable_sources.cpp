/*
 * Resolves one reference to its text by its name or prefix. resolve takes off the escaping mode,
 * resolve_source picks the source, and hosted_variable chooses between local values, the control
 * plane's API and its database by run mode. Callers must tell three results without a value apart:
 * no outcome at all (no source here takes the reference), an error with no messages (a known
 * source without such a value) and an error with a message (the resolution failed).
 */
#include "template_sources/variable_sources.hpp"

#include <boost/json/value.hpp>

#include "config/types/global_config.hpp"
#include "core/run_mode.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "template_sources/http_sender.hpp"
#include "templates/escaping.hpp"
#include "templates/reference_text.hpp"
#include "templates/value_sources.hpp"

namespace corvane::template_sources {

namespace {

using Outcome = std::expected<std::string, templates::Messages>;

Outcome unresolved() { return std::unexpected(templates::Messages{}); }
Outcome failure(std::string message) { return std::unexpected(templates::Messages{std::move(message)}); }

// Splits at the first "::" only, so "db::a::b" is the variable "db" with the path "a::b". An
// unknown variable is unresolved, but a path that leads nowhere inside a known variable is a
// failure.
Outcome configuration_variable(std::string_view name_and_path, const config::GlobalConfig* global) {
  if (!global || !global->variables) return unresolved();
  const auto sep = name_and_path.find("::");
  const std::string name(name_and_path.substr(0, sep));
  auto it = global->variables->find(name);
  if (it == global->variables->end()) return unresolved();
  if (sep == std::string_view::npos) {
    auto text = templates::json_value_as_text(it->second);
    if (!text) return failure("unable to find: " + std::string(name_and_path));
    return std::move(*text);
  }
  const std::string_view path = name_and_path.substr(sep + 2);
  auto found = templates::lookup_json_path(it->second, path);
  if (!found) return failure("extract error, unable to find: " + std::string(path));
  auto text = templates::json_value_as_text(*found);
  if (!text) return failure("extract error, unable to convert: " + std::string(name_and_path));
  return std::move(*text);
}

// The search resumes behind each hit in the source text, so inserted text is not searched again
// and a replacement that contains `what` cannot loop. `what` must not be empty, or the position
// would never advance.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t start = 0;
  for (auto hit = text.find(what); hit != std::string::npos; hit = text.find(what, start)) {
    out.append(text, start, hit - start);
    out += with;
    start = hit + what.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// A hosted variable that could not be read fails the resolution, and the run is told why: it
// never stands as null, where a guard compared with it would admit a request that sends nothing
// and an `authorization` header would go out as "Bearer null". The control plane's own text is
// for the log only; the message names the variable, never a value.
Outcome unread_variable(const std::string& name, postgres::LookupFailure cause,
                        const ReferenceScope& scope) {
  // Taken before cause.text gets its prefix, so the public wording is not affected by that change.
  const std::string told = cause.public_text();
  cause.text = "hosted variable '" + name + "': " + cause.text;
  if (scope.unread) scope.unread->note(unread_source_of(cause));
  return failure("hosted variable '" + name + "' could not be read: " + told);
}

}  // namespace

// The secret source is built from the members because the parameters have been moved from by then.
// Members are initialized in the order of their declaration, so process_, sender_ and clock_ must
// be declared before secrets_. An empty clock is replaced by the system clock.
VariableSources::VariableSources(ProcessFacts process, std::shared_ptr<const HttpSender> sender,
                                 SystemClock clock)
    : process_(std::move(process)),
      sender_(std::move(sender)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      secrets_(process_.run_mode, sender_, clock_) {}

// A coroutine that keeps `scope` and `evaluate` as references, so both must live until it has
// finished; the reference text is its own copy.
boost::asio::awaitable<std::optional<Outcome>> VariableSources::resolve(
    std::string reference, const ReferenceScope& scope, const TextEvaluator& evaluate) {
  const auto split = templates::split_escaping_mode(reference);
  const std::string mode(split.mode);
  // The mode word applies to templates (and, in the engine, to run data); every other source
  // gives its value as it is. A value wanted escaped is asked for with the escaping function
  // written around the marker, which the engine applies to any value.
  const bool template_source =
      std::string_view(split.inner).starts_with("template::") && scope.has_interface;
  const bool escaped = template_source && !mode.empty();
  auto resolving = resolve_source(std::string(split.inner), escaped, scope, evaluate);
  auto resolved = co_await std::move(resolving);
  // Escaping applies only to text that was actually found; a missing outcome or an error passes
  // through unchanged.
  if (!escaped || !resolved || !*resolved) co_return resolved;
  co_return Outcome(templates::apply_escaping_mode(mode, **resolved));
}

// Outside managed mode a local value wins, then the control plane's API is asked through the
// cache. In managed mode local values are not consulted and the database pool is used.
boost::asio::awaitable<std::optional<Outcome>> VariableSources::hosted_variable(
    std::string name, const ReferenceScope& scope) {
  using postgres::LookupFailure;
  if (!is_managed_run_mode(process_.run_mode)) {
    // Comes first so that a local value needs neither an organization, an API key nor a request.
    if (auto local = templates::lookup_local_variable(name)) co_return Outcome(std::move(*local));
    // A process that runs for no organization has no hosted variables.
    if (!process_.organization_uuid) co_return unresolved();
    ControlPlaneAccount account{
        process_.command_options ? process_.command_options->api_key : std::nullopt,
        process_.organization_uuid, process_.role_uuid, process_.api_base_url};
    if (!account.api_key) {
      co_return unread_variable(
          name, {LookupFailure::Kind::Failed, "hosted variables need an API key and an organization"},
          scope);
    }
    auto fetched = co_await fetch_hosted_variable(name, account, hosted_cache_, *sender_, clock_);
    // The control plane's API gave no value: whatever it answered, none can be used.
    if (!fetched) {
      co_return unread_variable(name, {LookupFailure::Kind::Unavailable, std::move(fetched.error())},
                                scope);
    }
    co_return Outcome(std::move(*fetched));
  }
  if (!scope.cx_uuid || !scope.cx_org_uuid) co_return unresolved();
  ManagedVariableQuery query{scope.cx_uuid, *scope.cx_org_uuid, std::nullopt, name,
                             scope.environment};
  auto loaded = co_await load_managed_variable(process_.control_plane_pool, std::move(query),
                                               process_.master_key);
  // A variable the organization does not store for the run is unresolved, as any unknown name.
  if (!loaded && !loaded.error().unanswered()) co_return unresolved();
  if (!loaded) co_return unread_variable(name, std::move(loaded.error()), scope);
  co_return Outcome(std::move(*loaded));
}

// Tests exact names first, then prefixes. The var::, cx_var:: and template:: branches also need
// their part of the scope; without it the reference falls through to the end and yields no
// outcome, which is not the same as unresolved.
boost::asio::awaitable<std::optional<Outcome>> VariableSources::resolve_source(
    std::string n, bool escaped, const ReferenceScope& scope, const TextEvaluator& evaluate) {
  auto after = [&](std::string_view prefix) { return std::string_view(n).substr(prefix.size()); };

  // The scope's organization goes before that of the process. With neither the result is empty
  // text, not an unresolved reference.
  if (n == "org_uuid") {
    if (scope.cx_org_uuid && !scope.cx_org_uuid->empty()) co_return Outcome(*scope.cx_org_uuid);
    co_return Outcome(process_.organization_uuid.value_or(""));
  }
  if (n == "uuid") {
    co_return Outcome(to_string(scope.time_ordered_ids ? new_uuid_v7() : new_uuid_v4()));
  }
  if (n.starts_with("string(")) {
    if (n == "string(" || !n.ends_with(')')) co_return Outcome(std::string());
    // The 8 characters taken off are "string(" and the closing parenthesis: "string(hello)" has
    // 13, so 5 are kept from index 7. A missing closing parenthesis gives empty text.
    co_return Outcome(n.substr(7, n.size() - 8));
  }
  if (n.starts_with("internal::")) {
    if (!process_.command_options) co_return unresolved();
    if (n == "internal::port") {
      co_return Outcome(std::to_string(process_.command_options->port.value_or(0)));
    }
    if (n == "internal::address") co_return Outcome(process_.command_options->address.value_or(""));
    co_return Outcome(std::string());
  }
  if (n.starts_with("env::")) {
    if (is_managed_run_mode(process_.run_mode)) {
      // Refused before the environment is read, so the answer is the same whether or not the
      // variable exists.
      co_return failure("Environment variables not supported in managed mode");
    }
    auto value = templates::environment_value_or_message(
        templates::read_environment(std::string(after("env::"))));
    if (!value) co_return failure(std::move(value.error()));
    co_return Outcome(std::move(*value));
  }
  if (n.starts_with("include::")) co_return unresolved();
  if (n.starts_with("state::")) {
    auto read = state::read_state_for_template(std::string(after("state::")), scope.config_name,
                                               scope.cx_org_uuid.value_or(""),
                                               process_.state_routing);
    auto value = co_await std::move(read);
    if (!value) co_return failure(std::move(value.error()));
    co_return Outcome(std::move(*value));
  }
  if (n.starts_with("var::") && scope.has_global) {
    co_return configuration_variable(after("var::"), scope.global.get());
  }
  if (n.starts_with("cx_var::") && scope.has_global) {
    co_return co_await hosted_variable(std::string(after("cx_var::")), scope);
  }
  if (n.starts_with("template::") && scope.has_interface) {
    const config::TemplateMap* templates_map =
        scope.global && scope.global->templates ? &*scope.global->templates : nullptr;
    if (!templates_map) co_return unresolved();
    auto it = templates_map->find(std::string(after("template::")));
    if (it == templates_map->end()) co_return unresolved();
    // Copies the body before the first co_await, so no iterator into the template map is used
    // after a suspension.
    std::string body(text::trim_unicode_whitespace(it->second));
    // Evaluated before the parameters go in, so their values are not evaluated again as part of
    // the body. An escaped template needs this as well, since resolve would otherwise escape the
    // markers rather than their values.
    if (scope.params || escaped) {
      auto evaluated = co_await evaluate(body);
      if (!evaluated) co_return Outcome(std::unexpected(std::move(evaluated.error())));
      body = std::move(*evaluated);
    }
    if (scope.params) {
      std::size_t number = 1;
      for (const auto& param : *scope.params) {
        auto value = co_await evaluate(param);
        if (!value) co_return Outcome(std::unexpected(std::move(value.error())));
        // Placeholders count from 1, and the closing brace is part of the search text, so "${1}"
        // does not match inside "${10}". Placeholders beyond the last parameter stay in the body.
        body = replace_all(std::move(body), "${" + std::to_string(number++) + "}", *value);
      }
    }
    // Runs last, so line feeds brought in by parameter values go too. Nothing takes their place:
    // two lines "a" and "b" become "ab".
    std::erase(body, '\n');
    co_return Outcome(std::move(body));
  }
  // Passes the whole reference including its prefix, which is the form the secret source resolves.
  if (n.starts_with("secret::")) co_return co_await secrets_.resolve(n, scope.global);
  if (n.starts_with("timestamp:")) {
    auto value = templates::resolve_timestamp_reference(n);
    if (!value) co_return failure(std::move(value.error()));
    co_return Outcome(std::move(*value));
  }
  co_return std::nullopt;
}

}  // namespace corvane::template_sources
