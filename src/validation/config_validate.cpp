/*
 * Answers validation requests for whole configurations, batches of files and single modules. A
 * request's token is verified and its body read into a payload record before any content is
 * checked; only the schema reply takes no request. Configuration text then goes through the
 * reader, the shared checks, an optional comparison with the organization's deployed
 * configurations, and the linter, and the first stage that finds an error ends the request. Batch
 * entries get the reader and the shared checks, each reported on its own. A module is checked
 * against the schema of its type and then loaded inside a small host configuration.
 */
#include "validation/config_validate.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/path_tracking.hpp"
#include "config/types/batch_file.hpp"
#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "config/yaml/writer.hpp"
#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "loading/lint.hpp"
#include "loading/modules.hpp"
#include "managed_api/admin_endpoints.hpp"
#include "managed_api/config_lookup.hpp"
#include "managed_api/replies.hpp"
#include "records/record_value.hpp"
#include "validation/config_checks.hpp"

namespace corvane::validation {

namespace bj = boost::json;
namespace asio = boost::asio;
using http_server::HttpResponse;
using managed_api::forbidden_response;
using managed_api::invalid_input_response;
using managed_api::json_reply;

// The same list is expanded into the struct's members and into its reading information, so a field
// is added in one place. The other two payloads follow this pattern.
#define VALIDATE_PAYLOAD_FIELDS(F)                                                                 \
  F(std::optional<std::string>, b64, )                                                             \
  F(std::optional<std::string>, yaml, )                                                            \
  F(std::optional<std::string>, organization_uuid, )                                               \
  F(std::optional<std::string>, environment, )                                                     \
  F(std::optional<std::string>, config_uuid, )
// `yaml` wins when `b64` is given too. `organization_uuid` switches on the comparison with
// deployed configurations, which `environment` narrows to one environment, and `config_uuid` names
// the configuration to leave out of it.
struct ValidatePayload {
  CORVANE_RECORD_FIELDS(VALIDATE_PAYLOAD_FIELDS)
};
CORVANE_RECORD_INFO(ValidatePayload, VALIDATE_PAYLOAD_FIELDS, .skip_unknown())

#define BATCH_PAYLOAD_FIELDS(F)                                                                    \
  F(std::optional<std::string>, operations, )                                                      \
  F(std::optional<std::vector<config::BatchFile>>, files, )                                        \
  F(std::optional<bool>, return_files, )
struct BatchPayload {
  // `files` wins over `operations`: when it is present, even as an empty list, the operations text
  // is not looked at.
  CORVANE_RECORD_FIELDS(BATCH_PAYLOAD_FIELDS)
};
CORVANE_RECORD_INFO(BatchPayload, BATCH_PAYLOAD_FIELDS, .skip_unknown())

#define MODULE_VALIDATE_PAYLOAD_FIELDS(F)                                                          \
  F(std::string, type, )                                                                           \
  F(std::optional<boost::json::value>, spec_json, .none_when_short())                              \
  F(std::optional<std::string>, spec_yaml, .none_when_short())
struct ModuleValidatePayload {
  // `spec_json` wins over `spec_yaml`, and the latter holds base64 of the YAML text, not the text
  // itself.
  CORVANE_RECORD_FIELDS(MODULE_VALIDATE_PAYLOAD_FIELDS)
};
CORVANE_RECORD_INFO(ModuleValidatePayload, MODULE_VALIDATE_PAYLOAD_FIELDS, .skip_unknown())

namespace {

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

// The whole scalar has to be the reference: "a|module::db|" counts, the same text inside a longer
// string does not.
bool is_module_reference(const yaml::Value& v) {
  const auto* s = v.if_string();
  return s && s->starts_with("a|module::") && s->ends_with("|");
}

// Rebuilds the tree without references. A list loses the element and a mapping loses the key along
// with the value, so ["a|module::x|", "b"] becomes ["b"]. The test is made by the containing list
// or mapping, so a reference that is the whole document, or stands directly under a tag, is kept.
yaml::Value without_modules(const yaml::Value& v) {
  if (const auto* seq = v.if_sequence()) {
    yaml::Sequence out;
    for (const auto& e : *seq)
      if (!is_module_reference(e)) out.push_back(without_modules(e));
    return yaml::Value(std::move(out));
  }
  if (const auto* map = v.if_mapping()) {
    yaml::Mapping out;
    for (const auto& entry : *map)
      if (!is_module_reference(entry.value)) out.push_back(entry.key, without_modules(entry.value));
    return yaml::Value(std::move(out));
  }
  if (const auto* tagged = v.if_tagged()) {
    return yaml::Value(yaml::Tagged(tagged->tag(), without_modules(tagged->value())));
  }
  return v;
}

// Holds either a configuration and an empty message, or no configuration and the reason.
struct YamlReading {
  std::optional<config::IntegrationConfig> config;
  std::string message;  // the reader's message with " (at path: ...)"
};

YamlReading read_config_text(std::string_view text) {
  auto read = config::read_integration_config_yaml_with_path(text);
  if (read) return {std::move(*read), {}};
  // An error at the root has an empty path, which is shown as ".".
  std::string path = read.error().path.empty() ? "." : read.error().path;
  return {std::nullopt,
          clean_unknown_field_message(read.error().kind, read.error().message) + " (at path: " + path + ")"};
}

// Reading errors: the schema findings of the text when there are any, else the reader's message.
std::vector<std::string> reading_errors(std::string_view text, const std::string& message) {
  auto findings = check_config_schema(text);
  if (!findings.empty()) return findings;
  // Text that is not valid YAML yields no findings, so syntax errors reach the caller through the
  // reader's message.
  return {message};
}

std::vector<std::string> shared_check_messages(const config::IntegrationConfig& config) {
  auto messages = check_reserved_mcp_routes(config.interfaces);
  auto servers = check_mcp_servers(config);
  messages.insert(messages.end(), servers.begin(), servers.end());
  return messages;
}

// Changes ASCII letters only and does not depend on the locale.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Follows the same rule as check_reserved_mcp_routes: the interface's name stands in for a missing
// route, and a null interface is accepted.
std::string route_of(const std::string& name, const config::Interface* interface) {
  return interface && interface->route ? *interface->route : name;
}
// A missing method counts as GET, and upper case makes "post" and "POST" the same method in the
// collision test.
std::string method_of(const config::Interface* interface) {
  return upper(interface && interface->method ? *interface->method : std::string("GET"));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bj::array text_array(const std::vector<std::string>& lines) {
  bj::array out;
  for (const auto& l : lines) out.emplace_back(l);
  return out;
}

// The environment checks of a configuration under validation; the reply that ends the request.
asio::awaitable<std::optional<HttpResponse>> environment_checks(
    const config::IntegrationConfig& config, const ValidatePayload& payload) {
  std::vector<std::string> environments;
  if (!payload.environment) {
    // Without a named environment the configuration has to fit into both.
    environments = {"staging", "production"};
  } else if (*payload.environment == "production" || *payload.environment == "staging") {
    environments = {*payload.environment};
  } else {
    co_return invalid_input_response("unsupported environment: " + *payload.environment);
  }
  managed_api::ConfigList gathered;
  // A configuration can be deployed in both environments; its first copy is kept, so it is not
  // reported twice.
  std::vector<std::string> seen;
  for (const auto& environment : environments) {
    // `organization_uuid` must be set here. handle_config_validate_v2 calls this only when it is,
    // after replacing it with the granted text.
    auto load = managed_api::load_environment_configs(*payload.organization_uuid, environment);
    auto loaded = co_await std::move(load);
    // An environment that cannot be served contributes nothing; one whose control plane did not
    // answer is unknown, and no comparison with it may pass.
    if (!loaded && loaded.error().unanswered()) {
      co_return managed_api::store_failure_response(loaded.error());
    }
    if (!loaded) continue;
    for (auto& c : *loaded) {
      const std::string uuid = c->cx_uuid.value_or("");
      if (std::find(seen.begin(), seen.end(), uuid) != seen.end()) continue;
      seen.push_back(uuid);
      gathered.push_back(std::move(c));
    }
  }
  // A configuration under validation may already be deployed, and without this it would conflict
  // with its own earlier state. The id in the payload comes before the one in the text; when
  // neither gives one, nothing is left out.
  const std::string self = payload.config_uuid ? *payload.config_uuid : config.cx_uuid.value_or("");
  auto left_out = [&](const config::IntegrationConfig& c) {
    return !self.empty() && c.cx_uuid.value_or("") == self;
  };
  bj::array conflicts;
  for (const auto& c : gathered) {
    if (left_out(*c) || c->name != config.name) continue;
    conflicts.push_back(bj::object{{"config_name", c->name}, {"config_uuid", c->cx_uuid.value_or("")}});
  }
  // Name conflicts are answered before routes are compared, so a 409 lists either "conflicts" or
  // "collisions", not both.
  if (!conflicts.empty()) {
    bj::object body{{"success", false},
                    {"error", "config name already exists in this environment"},
                    {"conflicts", std::move(conflicts)}};
    co_return json_reply(409, json::to_text(body));
  }
  bj::array collisions;
  for (const auto& [name, interface] : config.interfaces) {
    const std::string route = route_of(name, interface.get());
    const std::string method = method_of(interface.get());
    bj::array with;
    for (const auto& c : gathered) {
      if (left_out(*c)) continue;
      for (const auto& [other_name, other] : c->interfaces) {
        // Both parts must match. Routes are compared as exact text, so "/orders" and "orders" are
        // different here, and GET and POST on one route do not collide.
        if (route_of(other_name, other.get()) == route && method_of(other.get()) == method) {
          with.push_back(bj::object{{"config_name", c->name},
                                    {"config_uuid", c->cx_uuid.value_or("")},
                                    {"interface", other_name}});
        }
      }
    }
    if (!with.empty()) {
      // One entry per interface of the checked configuration, listing every deployed interface
      // that shares its route and method.
      collisions.push_back(bj::object{{"route", route},
                                      {"method", method},
                                      {"interface", name},
                                      {"conflicts_with", std::move(with)}});
    }
  }
  if (!collisions.empty()) {
    bj::object body{{"success", false},
                    {"error", "HTTP route collision detected"},
                    {"collisions", std::move(collisions)}};
    co_return json_reply(409, json::to_text(body));
  }
  co_return std::nullopt;
}

const RE2& file_marker_pattern() {
  // (?s) lets the content run over several lines, and the lazy group stops it at the first end
  // marker, without the line break before it. "<<<FILE: a.yml | update>>>", "name: x" and
  // "<<<END>>>" on three lines give "a.yml", "update" and "name: x". A block with a word other
  // than update or create after the bar does not match.
  static const RE2 pattern(
      R"((?s)<<<FILE:\s*([^|>]+?)\s*(?:\|\s*(update|create)\s*)?>>>\s*\n(.*?)\r?\n?<<<END>>>)");
  return pattern;
}

// `op` is only echoed in the results; it has no influence on how the entry is checked.
struct BatchEntry {
  std::string filename;
  std::string op;
  std::string content;
};

// Works in two steps: collect the entries from either source, then check each one. Returns nothing
// when no entry was collected, which the handler answers as invalid input.
std::optional<bj::object> validate_batch(const BatchPayload& payload) {
  std::vector<BatchEntry> entries;
  if (payload.files) {
    for (const auto& file : *payload.files) {
      // `yaml` is taken before `content`, and the b64 flag applies to whichever was taken.
      std::string text = file.yaml ? *file.yaml : file.content.value_or("");
      if (file.b64.value_or(false)) {
        auto decoded = base64::decode(text);
        // Text that does not decode to valid UTF-8 stays as it came and is checked in that form.
        if (decoded && text::is_valid_utf8(*decoded)) text = std::move(*decoded);
      }
      // The default name ends in ".yml", so an entry without a filename is still read as a
      // configuration.
      entries.push_back({file.filename.value_or("config.yml"), "update", normalize_file_content(text)});
    }
  } else if (payload.operations) {
    re2::StringPiece input(*payload.operations);
    std::string name, op, body;
    re2::StringPiece op_piece;
    // Each match moves `input` past the block it consumed, so the loop ends when no complete block
    // is left. Text between blocks is skipped.
    while (RE2::FindAndConsume(&input, file_marker_pattern(), &name, &op_piece, &body)) {
      const std::string trimmed(text::trim_unicode_whitespace(name));
      // The operation is optional in the marker, and an entry without one counts as "create",
      // while entries from `files` are marked "update".
      entries.push_back({trimmed, op_piece.empty() ? "create" : std::string(op_piece),
                         normalize_file_content(body)});
    }
  }
  if (entries.empty()) return std::nullopt;
  bj::array results;
  bj::array files;
  std::vector<std::string> lines;
  std::uint64_t invalid = 0;
  for (const auto& entry : entries) {
    std::vector<std::string> errors;
    // Only these two endings, in lower case, are read as configurations. Another file is listed
    // with no errors and counts as a success.
    if (entry.filename.ends_with(".yml") || entry.filename.ends_with(".yaml")) {
      auto read = read_config_text(entry.content);
      // The shared checks need a configuration that was read, so an entry reports either reading
      // errors or check messages.
      errors = read.config ? shared_check_messages(*read.config)
                           : reading_errors(entry.content, read.message);
    }
    if (!errors.empty()) {
      ++invalid;
      // The summary's own message covers all files, so each line carries its filename; the entry's
      // "errors" and "msg" leave it out.
      for (const auto& e : errors) lines.push_back(entry.filename + ": " + e);
    }
    results.push_back(bj::object{{"filename", entry.filename},
                                 {"op", entry.op},
                                 {"content", entry.content},
                                 {"success", errors.empty()},
                                 {"errors", text_array(errors)},
                                 {"msg", join_lines(errors)}});
    // The "files" list repeats each entry's content with a "valid" flag, and is only built and
    // added when asked for.
    if (payload.return_files.value_or(false)) {
      files.push_back(bj::object{{"filename", entry.filename},
                                 {"op", entry.op},
                                 {"content", entry.content},
                                 {"valid", errors.empty()},
                                 {"errors", text_array(errors)}});
    }
  }
  bj::object summary{{"success", invalid == 0},
                     {"invalid_count", invalid},
                     {"file_count", entries.size()},
                     {"results", std::move(results)},
                     {"msg", join_lines(lines)}};
  if (payload.return_files.value_or(false)) summary["files"] = std::move(files);
  return summary;
}

// The definitions of a schema document: the published ones to show, the readers' to check by.
bj::object schema_definitions(const bj::value& schema) {
  if (schema.is_object()) {
    if (const auto* defs = schema.get_object().if_contains("$defs"); defs && defs->is_object()) {
      return defs->get_object();
    }
  }
  // A document without "$defs" gives an empty object, in which case module_validator ends up with
  // no types at all.
  return {};
}

// Each name serves as a key in "$defs" and as a case in module_host. A new type needs both:
// without the definition it has no validator, and without the case its module would not be loaded
// in the host.
const std::vector<std::string>& module_type_names() {
  static const std::vector<std::string> names = {"Database", "Assert", "Action", "NetworkPolicy",
                                                 "Schedule"};
  return names;
}

// The validators are compiled together on first use. A type whose definition is absent or does not
// compile is left out of the table, so asking for it gives nullptr just as an unknown name does.
const SchemaValidator* module_validator(std::string_view type) {
  static const auto* table = [] {
    // The table is never deleted, so the returned pointers stay good until the process ends.
    auto* built = new std::unordered_map<std::string, SchemaValidator>();
    const bj::object defs = schema_definitions(config_reader_schema_json());
    for (const auto& name : module_type_names()) {
      if (!defs.contains(name)) continue;
      // A small document that points at one definition but carries all of them, since a definition
      // may refer to others. For "Action" the reference is "#/$defs/Action".
      bj::object document{{"$schema", kDraft}, {"$ref", "#/$defs/" + name}, {"$defs", defs}};
      auto compiled = SchemaValidator::compile(std::move(document));
      if (compiled) built->emplace(name, std::move(*compiled));
    }
    return built;
  }();
  auto it = table->find(std::string(type));
  return it == table->end() ? nullptr : &it->second;
}

// The handle under which a module under validation is inserted.
constexpr std::string_view kModuleHandle = "module";

// The JSON value without the module references it holds, removed as without_modules removes
// them from a configuration's text: the modules they name are not at hand.
bj::value without_module_references(const bj::value& v) {
  auto reference = [](const bj::value& e) {
    return e.is_string() && loading::module_reference(std::string_view(e.get_string()));
  };
  if (const auto* array = v.if_array()) {
    bj::array out;
    for (const auto& e : *array)
      if (!reference(e)) out.push_back(without_module_references(e));
    return out;
  }
  if (const auto* object = v.if_object()) {
    bj::object out;
    for (const auto& member : *object)
      if (!reference(member.value())) out[member.key()] = without_module_references(member.value());
    return out;
  }
  return v;
}

// A configuration that refers to the module where a module of its type stands.
bj::value module_host(std::string_view type) {
  // With the handle "module" this is "a|module::module|". For the type "Action" the result is
  // {"name":"module","interfaces":{"module":{"actions":["a|module::module|"]}}}; a type with no
  // case below gets a host without the reference.
  const bj::value reference("a|module::" + std::string(kModuleHandle) + "|");
  bj::object interface{{"actions", bj::array{}}};
  bj::object config{{"name", "module"}};
  if (type == "Action") interface["actions"] = bj::array{reference};
  if (type == "Assert") interface["assert"] = reference;
  if (type == "Schedule") interface["schedule"] = reference;
  if (type == "Database") {
    config["global"] = bj::object{{"databases", {{kModuleHandle, reference}}}};
  }
  if (type == "NetworkPolicy") config["network"] = reference;
  config["interfaces"] = bj::object{{kModuleHandle, std::move(interface)}};
  return config;
}

// The loader's message for the module where its type stands, as the load of a deployed
// configuration that refers to it gives it; none when it loads.
std::optional<std::string> module_load_refusal(std::string_view type, const bj::value& spec) {
  // The module is stored under the same handle that module_host refers to. It is the only one in
  // the map, so references inside it are removed first; the loader would have nothing to put in
  // their place.
  const loading::JsonModuleMap modules{
      {std::string(kModuleHandle), without_module_references(spec)}};
  auto read = managed_api::read_deployed_document(module_host(type), modules);
  if (read) return std::nullopt;
  return std::move(read.error().message);
}

}  // namespace

std::string strip_module_references(std::string text) {
  // Text without the marker comes back unchanged, so only text that may hold a reference is parsed
  // and written anew.
  if (text.find("a|module::") == std::string::npos) return text;
  auto parsed = yaml::parse(text);
  // On a parsing or writing failure the original text is returned, and the reader that follows
  // gets to report the problem in its own words.
  if (!parsed) return text;
  auto written = yaml::to_yaml(without_modules(*parsed));
  if (!written) return text;
  return std::move(*written);
}

std::string normalize_file_content(std::string_view input) {
  std::string_view text = text::trim_unicode_whitespace(input);
  // Unwraps content given as a fenced code block. The opening line goes as a whole, a language
  // name included, so "```yaml", "name: x" and "```" on three lines become "name: x".
  if (text.size() >= 3 && text.starts_with("```")) {
    const auto newline = text.find('\n');
    // A fence without a line break has nothing after its opening line, so the content is empty.
    if (newline == std::string_view::npos) return {};
    std::string_view rest = text.substr(newline + 1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\n' ||
                             rest.back() == '\r' || rest.back() == '\f' || rest.back() == '\v')) {
      rest.remove_suffix(1);
    }
    rest = text::trim_unicode_whitespace(std::string_view(rest.data(), rest.size()));
    // The closing fence is removed if it is there, but a block without one is accepted too.
    if (rest.size() >= 3 && rest.ends_with("```")) rest.remove_suffix(3);
    return std::string(text::trim_unicode_whitespace(rest));
  }
  return std::string(text);
}

// "msg" and "errors" carry the same messages, once joined by line breaks and once as a list.
HttpResponse validation_failed_response(const std::vector<std::string>& messages) {
  bj::object body{{"success", false}, {"msg", join_lines(messages)}, {"errors", text_array(messages)}};
  return json_reply(400, json::to_text(body));
}

// Takes the body itself as the configuration in JSON form and only runs the reader over it. Schema
// findings, shared checks and lint belong to handle_config_validate_v2.
asio::awaitable<HttpResponse> handle_config_validate(ConsoleRequest request, ConsoleAccess access) {
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  if (!request.body) co_return invalid_input_response();
  config::IntegrationConfig config;
  config::JsonValueDeserializer d(*request.body);
  // The wrapper records the path at which reading stopped, which the message below needs.
  auto st = config::read_tracked(d, config, [](config::Deserializer& de, config::IntegrationConfig& c) {
    return config::read_value(de, c);
  });
  if (st) co_return json_reply(202, R"({"success":true})");
  const auto& tracked = st.error().path;
  const std::string path = tracked && !tracked->empty() ? *tracked : std::string(".");
  // An error at the root is reported without a place; one at "name" is reported as "at 'name': "
  // and the message.
  std::string message = path == "." ? st.error().message
                                    : "at '" + path + "': " + st.error().message;
  co_return invalid_input_response(clean_unknown_field_message(st.error().kind, std::move(message)));
}

asio::awaitable<HttpResponse> handle_config_validate_v2(ConsoleRequest request, ConsoleAccess access) {
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  if (!request.body) co_return invalid_input_response();
  auto payload = records::read_record_from_value<ValidatePayload>(*request.body);
  if (!payload) co_return invalid_input_response();
  std::string text;
  // The plain text is used as it is, while base64 can hold arbitrary bytes and has to pass the
  // UTF-8 test before the YAML reader sees it.
  if (payload->yaml) {
    text = *payload->yaml;
  } else if (!payload->b64) {
    co_return invalid_input_response("either 'b64' or 'yaml' must be provided");
  } else {
    auto decoded = base64::decode(*payload->b64);
    if (!decoded) co_return invalid_input_response("invalid base64 in 'b64'");
    if (!text::is_valid_utf8(*decoded)) co_return invalid_input_response("b64 content is not valid UTF-8");
    text = std::move(*decoded);
  }
  // The modules behind the references are not part of the request, so the references are cut
  // before reading. The reader and the schema findings both work on the text that results.
  text = strip_module_references(std::move(text));
  auto read = read_config_text(text);
  if (!read.config) co_return validation_failed_response(reading_errors(text, read.message));
  const auto& config = *read.config;
  if (auto messages = shared_check_messages(config); !messages.empty()) {
    co_return validation_failed_response(messages);
  }
  if (payload->organization_uuid) {
    // The organization is held against the caller's claims before any of its deployed
    // configurations are loaded.
    auto granted = managed_api::granted_organization(*claims, *payload->organization_uuid);
    if (!granted) co_return forbidden_response();
    // The granted text replaces what the caller sent, so the load asks for exactly the
    // organization that was granted.
    payload->organization_uuid = granted->text;
    auto checks = environment_checks(config, *payload);
    auto refusal = co_await std::move(checks);
    if (refusal) co_return std::move(*refusal);
  }
  // Lint findings are split by weight: a single error fails the request and the warnings are then
  // not shown, while warnings alone travel with the 202 reply.
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  for (auto& finding : loading::lint_config(config)) {
    (finding.warning ? warnings : errors).push_back(std::move(finding.message));
  }
  if (!errors.empty()) co_return validation_failed_response(errors);
  bj::object body{{"success", true}};
  if (!warnings.empty()) body["warnings"] = text_array(warnings);
  co_return json_reply(202, json::to_text(body));
}

asio::awaitable<HttpResponse> handle_config_validate_batch(ConsoleRequest request,
                                                           ConsoleAccess access) {
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  if (!request.body) co_return invalid_input_response();
  auto payload = records::read_record_from_value<BatchPayload>(*request.body);
  if (!payload) co_return invalid_input_response();
  auto summary = validate_batch(*payload);
  if (!summary) co_return invalid_input_response("no files or parseable operations provided");
  // Answers 200 even when files in the batch are invalid; callers have to look at "success" or
  // "invalid_count".
  co_return json_reply(200, json::to_text(*summary));
}

HttpResponse handle_config_schema() {
  std::string body = R"({"success":true,"schema":)";
  // The schema is appended as text to a ready-made envelope, straight from
  // integration_config_schema, without the collapsing done for config_schema_json.
  json::append_text(body, config::integration_config_schema());
  body += '}';
  return json_reply(202, std::move(body));
}

asio::awaitable<HttpResponse> handle_module_types(ConsoleRequest request, ConsoleAccess access) {
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  bj::array types = managed_api::module_type_entries(module_type_names(),
                                                     bj::value(schema_definitions(config_schema_json())));
  bj::object body{{"success", true}, {"types", std::move(types)}};
  co_return json_reply(202, json::to_text(body));
}

asio::awaitable<HttpResponse> handle_module_validate(ConsoleRequest request, ConsoleAccess access) {
  constexpr std::string_view kExpected = "expected { type, spec_json | spec_yaml }";
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  if (!request.body) co_return invalid_input_response(kExpected);
  auto payload = records::read_record_from_value<ModuleValidatePayload>(*request.body);
  if (!payload) co_return invalid_input_response(kExpected);
  bj::value spec;
  if (payload->spec_json) {
    spec = std::move(*payload->spec_json);
  } else if (payload->spec_yaml) {
    // Surrounding whitespace, such as a trailing line break, is cut before decoding.
    auto decoded = base64::decode(text::trim_unicode_whitespace(*payload->spec_yaml));
    if (!decoded) co_return invalid_input_response("invalid base64 in 'spec_yaml'");
    if (!text::is_valid_utf8(*decoded)) co_return invalid_input_response("'spec_yaml' is not valid UTF-8");
    auto parsed = yaml::parse(*decoded);
    if (!parsed) {
      const std::string message = "invalid YAML: " + parsed.error().text();
      // A YAML syntax error is a finding about the module and gets the failed-validation reply,
      // while bad base64 or UTF-8 is answered as invalid input.
      co_return validation_failed_response({message});
    }
    spec = yaml::to_json(*parsed);
  } else {
    co_return invalid_input_response("expected 'spec_json' (object) or 'spec_yaml' (base64)");
  }
  const auto* validator = module_validator(payload->type);
  // Also reached for a listed type whose validator could not be built.
  if (!validator) co_return invalid_input_response("unknown module type");
  // The schema goes first because it can report several findings at once, whereas the load below
  // gives a single message.
  auto findings = violation_findings(validator->validate(spec), config_schema_findings_limit);
  if (!findings.empty()) co_return validation_failed_response(findings);
  // What the schema lets through may still not load (a field under both of its spellings): the
  // module is loaded as a deployed configuration would load it.
  if (auto refused = module_load_refusal(payload->type, spec)) {
    co_return validation_failed_response({std::move(*refused)});
  }
  co_return json_reply(202, R"({"success":true})");
}

}  // namespace corvane::validation
