/*
 * Checks at start-up that the hooks, services and options other parts of the program plug in are
 * really there, and logs the outcome. collect passes one Seams object through the check functions,
 * each of which tests its slots for emptiness and adds the names of the empty ones.
 * report_empty_seams then writes a single line: a debug message with the count when nothing is
 * missing, otherwise an error listing the names. The check only reports; it calls none of the
 * slots, fills none and does not stop the start.
 */
#include "program/seam_check.hpp"

#include <cstddef>
#include <string_view>

#include "assertions/services.hpp"
#include "config/types/test.hpp"
#include "core/log.hpp"
#include "http_server/server.hpp"
#include "loading/load_config.hpp"
#include "managed_api/server.hpp"
#include "postgres/pool_slots.hpp"
#include "runners/run_context.hpp"
#include "templates/value_sources.hpp"
#include "transforms/executor.hpp"

namespace corvane::program {

namespace {

constexpr std::string_view kTarget = "corvane_agent::arguments";

// Collects the result of one self-check: how many seams were looked at and the names of the empty
// ones, in the order they were checked.
class Seams {
 public:
  // Notes one seam; an empty one is named in the report.
  template <class Filled>
  void check(std::string_view name, const Filled& filled) {
    // Counts filled and empty seams alike. The test is an explicit conversion to bool, so function
    // objects, smart pointers and plain flags can all be passed.
    ++checked_;
    if (!static_cast<bool>(filled)) missing_.emplace_back(name);
  }
  std::size_t checked() const { return checked_; }
  // Moves the list out, so it is meant to be called once, at the end. The count is a separate
  // field and is not affected.
  std::vector<std::string> take() { return std::move(missing_); }

 private:
  std::size_t checked_ = 0;
  std::vector<std::string> missing_;
};

// Covers what is installed once for the whole process, as opposed to the services object handed to
// a run. The control-plane pool and the console routes are asked for only in the managed server
// modes, so their absence elsewhere is not reported.
void check_process_slots(RunMode mode, Seams& seams) {
  const auto loader = loading::process_loader_options();
  seams.check("loading.expand_globals", loader.expand_globals);
  seams.check("loading.compile_plans", loader.compile_plans);
  seams.check("config.pattern_compiler", config::pattern_compiler() != nullptr);
  seams.check("templates.variable_file_lookup", templates::variable_file_lookup_installed());
  if (is_managed_server(mode)) {
    seams.check("postgres.control_plane_pool", postgres::control_plane_pool() != nullptr);
    seams.check("managed_api.console_routes", managed_api::installed_console_routes());
  }
}

void check_run_services(RunMode mode, const runners::RunServices& s, Seams& seams) {
  seams.check("run.interpolate_action", s.interpolate_action);
  seams.check("run.interpolate_action_block", s.interpolate_action_block);
  seams.check("run.interpolate_transforms", s.interpolate_transforms);
  seams.check("run.interpolate_text", s.interpolate_text);
  seams.check("run.interpolate_json", s.interpolate_json);
  seams.check("run.resolve_references", s.resolve_references);
  seams.check("run.extract_request_value", s.extract_request_value);
  seams.check("run.run_jq", s.run_jq);
  seams.check("run.seen_many", s.seen_many);
  seams.check("run.run_code", s.run_code);
  seams.check("run.run_lookup", s.run_lookup);
  seams.check("run.run_agent", s.run_agent);
  seams.check("run.publish_mesh", s.publish_mesh);
  seams.check("run.start_stream_out", s.start_stream_out);
  seams.check("run.run_store", s.run_store);
  seams.check("run.connect_interface_databases", s.connect_interface_databases);
  seams.check("run.run_log_statement", s.run_log_statement);
  // The metrics listener is the self-hosted server's.
  if (is_self_hosted_server(mode)) seams.check("run.metrics", s.metrics);
  // Takes the executors from the dispatch table, so a new row there is checked without a change
  // here. The row's field completes the name in the report.
  for (const auto& row : runners::dispatch_table()) {
    seams.check(std::string("run.executor.") + std::string(row.field), s.executor(row.kind));
  }
  seams.check("run.asserts", s.asserts);
  // The parts are looked at only when the object exists. A missing one is reported as the single
  // name "run.asserts", and its four parts are neither counted nor listed.
  if (s.asserts) {
    seams.check("asserts.interpolate", s.asserts->interpolate);
    seams.check("asserts.jwks_cache", s.asserts->jwks_cache);
    seams.check("asserts.jwks_fetcher", s.asserts->jwks_fetcher);
    seams.check("asserts.mcp_tokens", s.asserts->mcp_tokens);
  }
  seams.check("run.transforms", s.transforms);
  // Same rule as for the asserts: a null pointer counts as one seam, while a present object adds
  // three hooks and the twenty formats below, 24 seams in all.
  if (s.transforms) {
    const auto& t = *s.transforms;
    seams.check("transforms.replace_in_text", t.replace_in_text);
    seams.check("transforms.filter_condition", t.filter_condition);
    seams.check("transforms.jq", t.jq);
    const auto& f = t.formats;
    // Each slot is reduced to a flag while the table is built, so entries of different types fit
    // in one array. The table is kept by hand: a format added to the struct goes unchecked until
    // it gets a row here.
    const std::pair<std::string_view, bool> formats[] = {
        {"bcrypt", bool(f.bcrypt)},
        {"s3_generate_presigned_url", bool(f.s3_generate_presigned_url)},
        {"yaml_to_json", bool(f.yaml_to_json)},
        {"json_to_yaml", bool(f.json_to_yaml)},
        {"parse_xml", bool(f.parse_xml)},
        {"parse_csv", bool(f.parse_csv)},
        {"to_csv", bool(f.to_csv)},
        {"extract_with_regex", bool(f.extract_with_regex)},
        {"extract_with_css", bool(f.extract_with_css)},
        {"compress", bool(f.compress)},
        {"parse_xlsx", bool(f.parse_xlsx)},
        {"parse_pdf", bool(f.parse_pdf)},
        {"totp", bool(f.totp)},
        {"decompress", bool(f.decompress)},
        {"add_jwt", bool(f.add_jwt)},
        {"generate_bytes", bool(f.generate_bytes)},
        {"hmac", bool(f.hmac)},
        {"encrypt_value", bool(f.encrypt_value)},
        {"decrypt_value", bool(f.decrypt_value)},
        {"generate_password", bool(f.generate_password)},
    };
    for (const auto& [name, filled] : formats) {
      seams.check(std::string("transforms.formats.") + std::string(name), filled);
    }
  }
}

void check_server(const http_server::ServerOptions& o, Seams& seams) {
  seams.check("server.configs", o.configs);
  seams.check("server.configs_generation", o.configs_generation);
  seams.check("server.configs_changed", o.configs_changed);
  seams.check("server.runner", o.runner);
  seams.check("server.known_answer", o.known_answer);
  seams.check("server.known_answer_at_once", o.known_answer_at_once);
  seams.check("server.readiness", o.readiness);
  seams.check("server.mcp", o.mcp);
  seams.check("server.mesh", o.mesh);
  seams.check("server.websocket", o.websocket);
  seams.check("server.api_counter", o.api_counter);
  seams.check("server.start_detached", o.start_detached);
  seams.check("server.resume", o.resume);
}

// These are the managed server's own options. Its console routes are a separate seam from the
// process-wide ones that check_process_slots asks for, so each can be reported without the other.
void check_managed(const managed_api::ManagedServerOptions& o, Seams& seams) {
  seams.check("managed.runner", o.context.runner);
  seams.check("managed.services", o.context.services);
  seams.check("managed.counter", o.context.counter);
  seams.check("managed.console_routes", o.console_routes);
  seams.check("managed.install_capture", o.install_capture);
}

// Process slots and run services are checked in each call, the two option sets only when their
// pointer is not null. A caller that starts neither server can pass null for both, and no
// "server." or "managed." name is then reported.
Seams collect(RunMode mode, const runners::RunServices& services,
              const http_server::ServerOptions* server,
              const managed_api::ManagedServerOptions* managed) {
  Seams seams;
  check_process_slots(mode, seams);
  check_run_services(mode, services, seams);
  if (server) check_server(*server, seams);
  if (managed) check_managed(*managed, seams);
  return seams;
}

// The label is used only in the log lines. Modes without a case, such as Container or Lambda, are
// logged as "unknown", but their seams are checked all the same.
std::string_view mode_label(RunMode mode) {
  switch (mode) {
    case RunMode::Server: return "server";
    case RunMode::Cli: return "cli";
    case RunMode::ManagedServer: return "managed server";
    default: return "unknown";
  }
}

}  // namespace

void report_empty_seams(RunMode mode, const runners::RunServices& services,
                        const http_server::ServerOptions* server,
                        const managed_api::ManagedServerOptions* managed) {
  auto seams = collect(mode, services, server, managed);
  const std::size_t checked = seams.checked();
  const auto missing = seams.take();
  if (missing.empty()) {
    CORVANE_DEBUG(kTarget, "start-up self-check: every seam is filled",
                  {"run_mode", mode_label(mode)}, {"seams", static_cast<std::uint64_t>(checked)});
    return;
  }
  // Joins the names into one text so that a single log line shows all the gaps, for example
  // "run.run_jq, server.mcp". Run services come before server options because collect checks them
  // in that order.
  std::string names;
  for (const auto& name : missing) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  CORVANE_ERROR(kTarget, "start-up self-check: seams left empty", {"run_mode", mode_label(mode)},
                {"missing", std::string_view(names)});
}

}  // namespace corvane::program
