#include "runners/default_services.hpp"

#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "assertions/services.hpp"
#include "core/run_mode.hpp"
#include "databases/run_log.hpp"
#include "realtime/hub.hpp"
#include "runners/command_kind.hpp"
#include "runners/connector_kinds.hpp"
#include "runners/database_kind.hpp"
#include "runners/flow_kinds.hpp"
#include "runners/http_kind.hpp"
#include "runners/process_services.hpp"
#include "runners/realtime_kind.hpp"
#include "runners/run_owner.hpp"
#include "runners/state_kind.hpp"
#include "runners/storage_kinds.hpp"
#include "state/state_dispatch.hpp"
#include "template_sources/function_filters.hpp"
#include "template_sources/reference_adapter.hpp"
#include "template_sources/replace_in_text.hpp"
#include "templates/action_interpolation.hpp"
#include "templates/engine.hpp"
#include "templates/entry_points.hpp"
#include "jq/jq.hpp"
#include "templates/request_values.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/paths.hpp"
#include "transforms/executor.hpp"
#include "transforms/kind_adapters.hpp"
#include "transforms/paths.hpp"

namespace corvane::runners {

namespace {

namespace tf = transform_formats;
using KindOutcome = boost::asio::awaitable<std::expected<void, std::string>>;

// The resolvers every run's template context points at; shared by the seams that outlive a run.
struct TemplatePieces {
  explicit TemplatePieces(std::shared_ptr<template_sources::VariableSources> sources)
      : resolver(std::move(sources)) {}
  template_sources::SourcesResolver resolver;
  template_sources::FunctionFilters filters;
};
using SharedPieces = std::shared_ptr<const TemplatePieces>;

templates::InterpolationContext interpolation_context(const RunContext& run,
                                                      const TemplatePieces& pieces) {
  templates::InterpolationContext context;
  context.environment = run.environment;
  context.interface = run.interface;
  context.config = run.config;
  if (run.config && run.config->global) {
    // The configuration is shared read-only, so its global settings are read without a copy.
    std::shared_ptr<const config::GlobalConfig> global(run.config, &*run.config->global);
    context.global = std::make_shared<
        const templates::Locked<std::shared_ptr<const config::GlobalConfig>>>(std::move(global));
  }
  context.input = run.input;
  context.results = run.results;
  context.sources = &pieces.resolver;
  context.filters = &pieces.filters;
  context.unread = run.unread;
  if (run.services && run.services->clock) context.clock = run.services->clock;
  return context;
}

std::expected<std::vector<std::string>, std::string> locations(std::string_view path,
                                                               const boost::json::value& data) {
  return transforms::resolve_locations(path, data);
}

// A conversion kind that turns the configured path into locations with the executor's resolver.
template <auto Fn>
KindOutcome located(const config::TransformConfig& settings, boost::json::value& data,
                    const transforms::TransformContext&) {
  co_return Fn(settings, data, tf::LocationResolver(&locations));
}

template <class Settings, auto Fn>
transforms::FormatKind<Settings> bounded() {
  return [](const Settings& settings, boost::json::value& data,
            const transforms::TransformContext& context) {
    return Fn(settings, data, tf::FormatLimits{}, context.owner);
  };
}

// A document kind, which takes its reader from the share of the run's client.
template <class Settings, auto Fn>
transforms::FormatKind<Settings> read_for_client() {
  return [](const Settings& settings, boost::json::value& data,
            const transforms::TransformContext& context) {
    return Fn(settings, data, tf::FormatLimits{}, context.reader);
  };
}

transforms::FormatKinds format_kinds() {
  using namespace transforms;
  FormatKinds kinds;
  kinds.bcrypt = cpu_pool_kind<config::BcryptTransform>(&tf::apply_bcrypt);
  kinds.s3_generate_presigned_url =
      inline_kind<config::S3GeneratePresignedURL>(&tf::apply_s3_generate_presigned_url);
  kinds.yaml_to_json = &located<&tf::apply_yaml_to_json>;
  kinds.json_to_yaml = &located<&tf::apply_json_to_yaml>;
  kinds.parse_xml = &located<&tf::apply_parse_xml>;
  kinds.parse_csv = &located<&tf::apply_parse_csv>;
  kinds.to_csv = &located<&tf::apply_to_csv>;
  kinds.extract_with_regex = inline_kind<config::ExtractWithRegex>(&tf::apply_extract_with_regex);
  kinds.extract_with_css = cpu_pool_kind<config::ExtractWithCss>(&tf::apply_extract_with_css);
  kinds.compress = bounded<config::TransformCompress, &tf::apply_compress>();
  kinds.decompress = [](const config::TransformDecompress& settings, boost::json::value& data,
                        const transforms::TransformContext& context) {
    return tf::apply_decompress(settings, data, tf::FormatLimits{}, context.owner, context.reader);
  };
  kinds.parse_xlsx = read_for_client<config::TransformParseXlsx, &tf::apply_parse_xlsx>();
  kinds.parse_pdf = read_for_client<config::TransformParsePdf, &tf::apply_parse_pdf>();
  kinds.totp = inline_kind<config::TransformTotp>(&tf::apply_totp);
  kinds.add_jwt = inline_kind<config::AddJWT>(&tf::apply_add_jwt);
  kinds.generate_bytes = inline_kind<config::GenerateBytes>(&tf::apply_generate_bytes);
  kinds.hmac = inline_kind<config::HmacSign>(&tf::apply_hmac);
  kinds.encrypt_value = inline_kind<config::EncryptValue>(&tf::apply_encrypt_value);
  kinds.decrypt_value = inline_kind<config::DecryptValue>(&tf::apply_decrypt_value);
  kinds.generate_password = inline_kind<config::TransformPasswordGen>(&tf::apply_generate_password);
  return kinds;
}

std::expected<void, std::string> replace_values(boost::json::value& text,
                                                const config::TransformReplaceValues& settings) {
  if (!text.is_string()) return {};
  std::string target(text.get_string());
  auto failure = template_sources::replace_in_text(target, settings.find_str, settings.new_str,
                                                   settings.regex, settings.values);
  // After a failed pattern the plain step's result stays.
  text = target;
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::shared_ptr<const transforms::TransformServices> transform_services(
    std::shared_ptr<const assertions::AssertServices> asserts) {
  auto services = std::make_shared<transforms::TransformServices>();
  services->formats = format_kinds();
  services->replace_in_text = &replace_values;
  services->filter_condition =
      [asserts](const config::Test& test, std::string_view path, const boost::json::value& target,
                const boost::json::value& element,
                const transforms::TransformContext& context) -> boost::asio::awaitable<
                                                         std::expected<bool, std::string>> {
        // The run the transforms belong to, when the caller named it.
        const auto* run = static_cast<const RunContext*>(context.run.get());
        const Owner owner = run ? run_owner(*run) : Owner::node();
        auto op = assertions::evaluate_assert(std::string(path), target, element, test, nullptr,
                                              *asserts, owner);
        auto outcome = co_await std::move(op);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        co_return outcome->failed.empty();
      };
  services->jq = [](std::string_view filter, const boost::json::value& input) {
    return jq::run_jq(filter, input);
  };
  return services;
}

std::shared_ptr<const assertions::AssertServices> assert_services(RunMode run_mode,
                                                                  SharedPieces pieces) {
  auto services =
      std::make_shared<assertions::AssertServices>(assertions::default_assert_services());
  services->managed_mode = is_managed_run_mode(run_mode);
  // Assertion texts resolve with the data under test as the request body, beside the results
  // the assertion sees. Configuration markers of a block were resolved before it runs.
  services->interpolate = [pieces](std::string text, const boost::json::value& input,
                                   std::shared_ptr<const templates::ActionResults> results)
      -> boost::asio::awaitable<std::expected<assertions::Interpolated, std::vector<std::string>>> {
    auto data = std::make_shared<templates::InputData>();
    data->body = input;
    assertions::Interpolated out;
    templates::InterpolationContext context;
    context.input = std::move(data);
    context.results = std::move(results);
    context.sources = &pieces->resolver;
    context.filters = &pieces->filters;
    context.hidden = &out.hidden;
    auto op = templates::evaluate_template(std::move(text), context);
    auto resolved = co_await std::move(op);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    out.text = std::move(*resolved);
    co_return out;
  };
  return services;
}

// A seam that resolves the caller's own value in place with `Resolve`, one of the template
// engine's entry points, against the run.
template <class T, auto Resolve>
auto resolve_in_place(SharedPieces pieces) {
  return [pieces](T& value,
                  const RunContext& run) -> boost::asio::awaitable<std::expected<void, Messages>> {
    const auto context = interpolation_context(run, *pieces);  // outlives the coroutine's reference
    auto op = Resolve(value, context);
    co_return co_await std::move(op);
  };
}

// The e-mail fields resolved once more with the action's positional `params`; a failure is the
// evaluator's messages joined with "; ".
email::FieldEvaluator email_evaluator(const Attempt& a, SharedPieces pieces) {
  return [&run = a.run, params = a.record.action->email->params, pieces](
             std::string text, std::string_view, config::RequiredSetting required)
             -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    auto context = interpolation_context(run, *pieces);
    context.params = params;
    context.required = required;
    auto op = templates::interpolate_text(std::move(text), context);
    auto resolved = co_await std::move(op);
    if (resolved) co_return std::move(*resolved);
    std::string joined;
    for (const auto& message : resolved.error()) {
      if (!joined.empty()) joined += "; ";
      joined += message;
    }
    co_return std::unexpected(std::move(joined));
  };
}

}  // namespace

std::shared_ptr<RunServices> default_run_services(RunMode run_mode) {
  auto services = std::make_shared<RunServices>();
  services->run_mode = run_mode;
  auto pieces = std::make_shared<const TemplatePieces>(process_variable_sources(run_mode));
  services->interpolate_action = [pieces](std::shared_ptr<const config::Action> action,
                                          const RunContext& run)
      -> boost::asio::awaitable<std::expected<std::shared_ptr<const config::Action>, Messages>> {
    auto op = templates::interpolate_action(action, interpolation_context(run, *pieces), false);
    co_return co_await std::move(op);
  };
  services->interpolate_action_block =
      resolve_in_place<config::Assert, &templates::interpolate_action_block>(pieces);
  services->interpolate_transforms =
      resolve_in_place<std::vector<config::Transform>, &templates::interpolate_transforms>(pieces);
  services->interpolate_response =
      resolve_in_place<config::InterfaceResponse,
                       &templates::interpolate_record<config::InterfaceResponse>>(pieces);
  services->interpolate_text =
      [pieces](std::string text, std::string, const RunContext& run)
      -> boost::asio::awaitable<std::expected<std::string, Messages>> {
    const auto context = interpolation_context(run, *pieces);  // outlives the coroutine's reference
    auto op = templates::interpolate_text(std::move(text), context);
    co_return co_await std::move(op);
  };
  services->interpolate_json =
      resolve_in_place<boost::json::value, &templates::interpolate_json_field>(pieces);
  services->resolve_references =
      [](std::string text, const RunContext& run)
      -> boost::asio::awaitable<std::expected<boost::json::value, std::string>> {
    co_return templates::resolve_references(text, run.input.get(), run.results.get());
  };
  services->extract_request_value =
      [](std::string body,
         const RunContext& run) -> boost::asio::awaitable<std::optional<boost::json::value>> {
    co_return templates::extract_request_value(body, run.input.get(), run.results.get());
  };
  services->run_jq = [](std::string_view filter, const boost::json::value& input) {
    return jq::run_jq(filter, input);
  };
  services->seen_many = [run_mode](std::string org, std::optional<Owner> owner, std::string ns,
                                   std::string key, std::optional<std::string> ttl,
                                   std::vector<std::string> ids)
      -> boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> {
    state::StateRouting routing;
    routing.run_mode = run_mode;
    routing.owner = std::move(owner);
    auto op = state::seen_many(std::move(org), std::move(ns), std::move(key), std::move(ttl),
                               std::move(ids), routing);
    co_return co_await std::move(op);
  };
  auto asserts = assert_services(run_mode, pieces);
  services->asserts = asserts;
  services->transforms = transform_services(asserts);
  install_flow_kinds(*services);
  services->executor(ActionKind::Http) = &run_http_kind;
  services->executor(ActionKind::Database) = &run_database_kind;
  services->run_log_statement = [run_mode](std::string database, std::string statement,
                                           std::vector<boost::json::value> params,
                                           const config::IntegrationConfig& config, std::string org)
      -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto op = databases::run_log_statement(std::move(database), std::move(statement),
                                           std::move(params), config, std::move(org), run_mode);
    co_return co_await std::move(op);
  };
  services->connect_interface_databases =
      [run_mode](const config::IntegrationConfig& config,
                 std::string org) -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto op = databases::connect_organization_databases(config, std::move(org), run_mode);
    co_return co_await std::move(op);
  };
  services->executor(ActionKind::Command) = &run_command_kind;
  services->executor(ActionKind::State) = &run_state_kind;
  services->executor(ActionKind::Aws) = &run_aws_kind;
  services->executor(ActionKind::Google) = &run_google_kind;
  services->executor(ActionKind::Discover) = &run_discover_kind;
  services->executor(ActionKind::Sftp) = &run_sftp_kind;
  services->executor(ActionKind::Email) = [pieces](Attempt& a) {
    return run_email_kind(a, email_evaluator(a, pieces));
  };
  services->executor(ActionKind::WsPublish) = &run_ws_publish_kind;
  services->executor(ActionKind::MqttPublish) = &run_mqtt_publish_kind;
  services->publish_mesh = [](std::string org, std::vector<std::string> channels,
                              boost::json::value message) -> boost::asio::awaitable<void> {
    auto publish = realtime::realtime_publish(std::move(org), std::move(channels),
                                              std::move(message), false);
    co_await std::move(publish);
  };
  return services;
}

}  // namespace corvane::runners
