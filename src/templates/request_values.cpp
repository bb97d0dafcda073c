/*
 * Turns a reference body into a copy of the JSON value it names, taken from the run input or from
 * earlier action results. One entry point tries the request names first and then the actions, and
 * answers absence with nothing; the other reads action results alone and answers with a message.
 * Both find an entry by name, refuse it while it is unavailable, and then apply the rest of the
 * reference as a filter or a path.
 */
#include "templates/request_values.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "jq/jq.hpp"
#include "templates/reference_text.hpp"

namespace corvane::templates {

namespace {

// A sub-path inside present data: a jq filter or a JSON path, null when it finds nothing.
boost::json::value apply_sub_path(const boost::json::value& value, std::string_view sub,
                                  SubPaths sub_paths) {
  // Under PathsOnly, "jq::.email" is walked as a path whose first member is "jq::", so the filter
  // engine is never reached.
  if (sub_paths == SubPaths::FiltersAndPaths && sub.size() > 3 && sub.starts_with("jq::")) {
    auto out = jq::run_jq(sub.substr(4), value);
    return out ? std::move(*out) : boost::json::value(nullptr);
  }
  auto found = lookup_json_path(value, sub);
  return found ? std::move(*found) : boost::json::value(nullptr);
}

std::optional<boost::json::value> member_with_path(const std::optional<boost::json::value>& member,
                                                   std::string_view sub,
                                                   SubPaths sub_paths = SubPaths::FiltersAndPaths) {
  // Absence and a failed sub-path stay distinct: a member the input lacks gives nothing, while a
  // present one without the named path gives JSON null.
  if (!member) return std::nullopt;
  return apply_sub_path(*member, sub, sub_paths);
}

const ActionResultEntry* find_entry(const ActionResults& results, std::string_view name) {
  for (const auto& entry : results) {
    // Entries may lack a name, so the pointer is tested before it is read. With duplicate names
    // the first entry wins.
    if (entry.name && *entry.name == name) return &entry;
  }
  return nullptr;
}

// What an action without a value holds; a sub-path reads it in place, not a copy of the result.
const boost::json::value& null_value() {
  // Static, so that the reference handed out stays valid after the call.
  static const boost::json::value null;
  return null;
}

bool unavailable(const ActionResultEntry& entry) {
  // Both conditions are needed: an unfinished action that already holds a non-null value can be
  // read, and a completed one without a value reads as null.
  return !entry.completed && (!entry.value || entry.value->is_null());
}

}  // namespace

std::optional<boost::json::value> extract_request_value(std::string_view body,
                                                        const InputData* input,
                                                        const ActionResults* results,
                                                        SubPaths sub_paths, RawBody raw_body) {
  // Request names first; the order decides which action names cannot be referenced.
  if (body == "ip" || body.starts_with("ip::")) {
    if (!input || !input->ip) return std::nullopt;
    // The object is built for this call alone; apply_sub_path returns a value of its own, so
    // nothing refers to the temporary afterwards.
    return apply_sub_path(client_ip_object(*input->ip), body == "ip" ? "" : body.substr(4),
                          sub_paths);
  }
  // The bare names give the whole member. "test" has no such form, only "test::", so "test" alone
  // is looked up as an action name below.
  if (body == "body") return input ? member_with_path(input->body, "") : std::nullopt;
  if (body == "params") return input ? member_with_path(input->params, "") : std::nullopt;
  if (body == "headers") return input ? member_with_path(input->headers, "") : std::nullopt;
  if (body == "request" || body.starts_with("request::")) {
    if (!input) return std::nullopt;
    // "request::ip.client" leaves "ip.client", walked in an object assembled from the parts the
    // input has.
    return apply_sub_path(request_object(*input), body == "request" ? "" : body.substr(9),
                          sub_paths);
  }
  if (body == "raw_body") {
    if (!input || !input->raw_body) return std::nullopt;
    // raw_bytes is set only for a body that is not UTF-8; without it the text already equals the
    // bytes, so falling through loses nothing.
    if (raw_body == RawBody::Bytes && input->raw_bytes) {
      return boost::json::value(*input->raw_bytes);
    }
    return boost::json::value(*input->raw_body);
  }
  struct Prefixed {
    std::string_view prefix;
    std::optional<boost::json::value> InputData::*member;
  };
  // Each prefix is paired with a pointer to its member, so all four are read the same way:
  // "params::id" reads the path "id" in params.
  static constexpr Prefixed prefixed[] = {{"body::", &InputData::body},
                                          {"params::", &InputData::params},
                                          {"headers::", &InputData::headers},
                                          {"test::", &InputData::test}};
  for (const auto& p : prefixed) {
    if (body.starts_with(p.prefix)) {
      if (!input) return std::nullopt;
      return member_with_path(input->*(p.member), body.substr(p.prefix.size()), sub_paths);
    }
  }

  // Only the first "::" separates the action name: "FetchUser::jq::.email" splits at 9 into
  // "FetchUser" and "jq::.email". Without one, npos makes the name the whole body.
  const auto split = body.find("::");
  const std::string_view name = body.substr(0, split);
  if (!results) return std::nullopt;
  const auto* entry = find_entry(*results, name);
  if (!entry || unavailable(*entry)) return std::nullopt;
  const boost::json::value& whole = entry->value ? *entry->value : null_value();
  if (split == std::string_view::npos) return whole;
  return apply_sub_path(whole, body.substr(split + 2), sub_paths);
}

// Request names have no precedence here, so an action called "body" can be read through this
// function though extract_request_value never reaches it.
std::expected<boost::json::value, std::string> lookup_action_result(const ActionResults* results,
                                                                    std::string_view name,
                                                                    std::string_view path) {
  if (!results) return std::unexpected(std::string("no action results"));
  const auto* entry = find_entry(*results, name);
  if (!entry) return std::unexpected(std::string("unable to find action"));
  // Must come before the value is read, or an action still running would pass for one that
  // returned null. The name can be dereferenced because find_entry matches named entries only.
  if (unavailable(*entry)) {
    return std::unexpected(fmt::format(
        "action '{0}' has not completed \u2014 it runs concurrently with this one, so its output "
        "is not available yet. Declare the ordering with `depends_on: [{0}]` (or "
        "run_when_succeeded)",
        *entry->name));
  }
  const boost::json::value& whole = entry->value ? *entry->value : null_value();
  if (path.empty()) return whole;
  if (path.size() > 3 && path.starts_with("jq::")) {
    auto out = jq::run_jq(path.substr(path.find("::") + 2), whole);
    // A failing filter is an error here, whereas apply_sub_path turns it into null.
    if (!out) {
      return std::unexpected(
          fmt::format("jq error: unable to parse {} for '{}'", out.error(), *entry->name));
    }
    return std::move(*out);
  }
  auto found = lookup_json_path(whole, path);
  // Only a path that leads nowhere fails; a path that reaches a stored null returns that null.
  if (!found) {
    return std::unexpected(fmt::format("unable to find value for {} in '{}'", path, *entry->name));
  }
  return std::move(*found);
}

}  // namespace corvane::templates
