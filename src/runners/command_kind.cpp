#include "runners/command_kind.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/duration_text.hpp"
#include "core/unicode_text.hpp"
#include "runners/command_line.hpp"
#include "runners/outcome_rules.hpp"
#include "templates/markers.hpp"
#include "transform_formats/kinds.hpp"
#include "transforms/run_result.hpp"

namespace corvane::runners {

namespace {

void fail(Attempt& a, std::string message) { a.record.error = std::move(message); }

// The platform's shell, which runs `run` when the action names none.
constexpr std::string_view kDefaultShell = "/bin/sh";

// The argument list of the command: `<shell> -c <run>`, the shell the action names or the
// platform's, where every resolved value is quoted for the quoting it stands in, so a value stays
// one piece of its word and never becomes shell syntax. Neither the shell nor, without a named
// shell, the program may come from a template marker.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> command_arguments(
    const config::CommandRun& command, const RunContext& run, Messages& messages) {
  using Failure = std::unexpected<std::string>;
  auto parsed = parse_command_line(command.run);
  if (!parsed) co_return Failure("command: " + parsed.error());
  if (parsed->words.empty()) co_return Failure("command: run is empty");
  if (command.shell && !templates::find_action_marker_spans(*command.shell).empty()) {
    co_return Failure("command: the shell cannot come from a template marker");
  }
  if (!command.shell && parsed->words.front().has_markers) {
    co_return Failure("command: the program cannot come from a template marker");
  }
  const auto& services = *run.services;
  std::string script;
  std::size_t at = 0;
  for (const auto& site : parsed->markers) {
    script.append(command.run, at, site.begin - at);
    std::string marker = command.run.substr(site.begin, site.end - site.begin);
    auto op = services.interpolate_text(std::move(marker), "command run", run);
    auto value = co_await std::move(op);
    if (!value) {
      messages = std::move(value.error());
      co_return Failure("");
    }
    script += shell_quoted(*value, site.quoting);
    at = site.end;
  }
  script.append(command.run, at, std::string::npos);
  std::vector<std::string> argv = {command.shell ? *command.shell : std::string(kDefaultShell),
                                   "-c", std::move(script)};
  co_return argv;
}

// A stream's value in the data: null when empty; parsed when a parser is given, a parse failure
// standing in its place as {"error": ...}; else the output as one plain string, so that without
// `parse` nothing a command prints (its error text above all) is lost.
boost::json::value parsed_stream(const std::string& bytes, const config::CommandParse* parse) {
  if (bytes.empty()) return nullptr;
  if (parse == nullptr) return boost::json::string(text::utf8_lossy(bytes));
  auto parsed = transform_formats::parse_command_output(text::utf8_lossy(bytes), *parse);
  if (!parsed) return boost::json::object{{"error", parsed.error()}};
  return std::move(*parsed);
}

}  // namespace

boost::asio::awaitable<void> run_command_kind(Attempt& a) {
  const auto& services = *a.run.services;
  if (services.run_mode == RunMode::Unset) co_return fail(a, "run mode not initialized");
  if (services.managed()) co_return fail(a, "commands not supported in managed mode");
  const config::Action& action = *a.record.action;
  const config::CommandRun& command = *action.command;

  process::ChildOptions options;
  options.output_cap = kCommandOutputCap;
  if (command.timeout) {
    auto limit = parse_duration(*command.timeout, delay_durations);
    if (!limit) {
      co_return fail(a, fmt::format("command: invalid timeout '{}': {}", *command.timeout,
                                    limit.error()));
    }
    options.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(limit->to_chrono());
  }
  Messages messages;
  auto args_op = command_arguments(command, a.run, messages);
  auto argv = co_await std::move(args_op);
  if (!argv) {
    if (!messages.empty()) {
      a.record.errors = std::move(messages);
      co_return;
    }
    co_return fail(a, std::move(argv.error()));
  }
  options.argv = std::move(*argv);

  auto run_op = process::run_child(std::move(options));
  auto ran = co_await std::move(run_op);
  boost::json::value data;
  if (!ran) {
    switch (ran.error().kind) {
      case process::ChildFailure::Kind::Deadline:
        co_return fail(a, fmt::format("command: killed after its timeout of {}", *command.timeout));
      case process::ChildFailure::Kind::OutputCap:
        co_return fail(a, "command: " + ran.error().message);
      case process::ChildFailure::Kind::Start:
      case process::ChildFailure::Kind::Wait:
        break;
    }
    boost::json::object failure;
    failure["error"] = ran.error().message;
    failure["os_error"] = ran.error().os_error ? boost::json::value(*ran.error().os_error)
                                               : boost::json::value(nullptr);
    data = std::move(failure);
  } else {
    const config::CommandParse* out_parse = command.parse ? &*command.parse : nullptr;
    const config::CommandParse* err_parse =
        command.parse_stderr ? &*command.parse_stderr : out_parse;
    boost::json::value out = parsed_stream(ran->out, out_parse);
    boost::json::value err = parsed_stream(ran->err, err_parse);
    if (!transforms::exit_expectation_matches(command.expect_exit, ran->exit_code)) {
      data = boost::json::object{
          {"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit_code", ran->exit_code}};
    } else if (!out.is_null() && err.is_null()) {
      data = std::move(out);
    } else if (out.is_null() && !err.is_null()) {
      data = std::move(err);
    } else {
      data = boost::json::object{{"stdout", std::move(out)}, {"stderr", std::move(err)}};
    }
  }
  auto message = exit_failure_message(command.expect_exit, action.assert_, data);
  a.record.set_data(std::move(data));
  if (message) a.record.error = std::move(*message);
}

}  // namespace corvane::runners
