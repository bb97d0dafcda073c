// What `corvane` says about a configuration file, as its author reads it in the log: a file that
// does not load is told with its position, every key of the place of an unknown one and the
// nearest after them (whole in `error` where the log cuts the message), the value written unless
// its key carries a secret, the reminder that every file of --config-dir is loaded as one (and
// for a file that reads as a configuration, to fix it in place); a file that loads is warned
// about the markers that cannot work, with the file, the setting and the line, and about names
// that name nothing (a database, an action of a condition); a reload that fails carries the
// loader's text whole; two files of one configuration name are told what the second leaves out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "example_server.hpp"
#include "log_events.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

// The log line that stopped the start, read as the log's JSON: its message, and the whole
// reason when the log cut the message.
struct Stop {
  std::string message;
  std::string error;
  // What the author reads whole: the reason in `error`, or the message itself.
  std::string reason() const { return error.empty() ? message : "cannot start: " + error; }
};

Stop stop_of(const Process& run) {
  Stop stop;
  std::size_t from = 0;
  const std::string err = run.err();
  while (from < err.size()) {
    const auto end = err.find('\n', from);
    const std::string line = err.substr(from, end == std::string::npos ? end : end - from);
    from = end == std::string::npos ? err.size() : end + 1;
    if (line.find("cannot start") == std::string::npos) continue;
    const auto fields = boost::json::parse(line).at("fields").as_object();
    stop.message = fields.at("message").as_string().c_str();
    const auto* error = fields.if_contains("error");
    stop.error = error ? error->as_string().c_str() : "";
  }
  return stop;
}

// The line of `text` that holds position `at`.
std::string line_at(const std::string& text, std::size_t at) {
  const std::size_t start = text.rfind('\n', at) + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// Every key of an action and of an interface, in the order of their declaration.
constexpr const char* kActionKeys =
    "`replayable`, `timeout`, `input`, `input_fallbacks`, `conditional_input`, `pre_log`, "
    "`post_log`, `error_log`, `success_log`, `retry_log`, `retry`, `lookup`, `item_timeout`, "
    "`lookup_timeout`, `lookup_concurrency`, `lookup_partition`, `lookup_inherit_jq`, "
    "`lookup_inherit`, `actions`, `input_json`, `json_output`, `command`, `output_stdout`, "
    "`http`, `database`, `google`, `aws`, `state`, `sftp`, `only_new`, `discover`, `delay`, "
    "`wait_for_callback`, `email`, `emit_metric`, `ws_publish`, `mqtt_publish`, `agent`, "
    "`code`, `action`, `depends_on`, `run_when_finished`, `run_when_succeeded`, "
    "`run_when_failed`, `run_on_assertion`, `params`, `post_transforms`, `name`, `description`, "
    "`query`, `multi`, `url`, `conn_string`, `output`, `assert`, `document_operation`, "
    "`hide_action`, `hide_data_on_success`, `hide_data_on_error`, `hide_data_on_empty`, "
    "`hide_errors`, `hide_metrics`, `response_on_success`, `response_on_error`";
constexpr const char* kInterfaceKeys =
    "`capture`, `defaults`, `summary`, `description`, `log`, `tags`, `templates`, `mqtt`, `ws`, "
    "`respond`, `stream`, `subscribe_authorizer`, `public`, `schedule`, `silence`, `method`, "
    "`route`, `show_error_detail`, `actions`, `url`, `conn_string`, `query`, `params`, `tests`, "
    "`assert`, `output`, `response`, `disable_fastpath`, `accepts`, `produces`, "
    "`request_example`, `response_example`, `notes`, `network`, `mcp`";

TEST(LoadMessages, AFileThatDoesNotLoadIsToldWhereAndWhatWasMeant) {
  TempDir dir;
  struct Case {
    const char* file;
    const char* text;
    std::vector<std::string> parts;  // in this order
    const char* hidden;              // not in the message
  };
  const std::string action_list = std::string("expected one of ") + kActionKeys;
  const std::string interface_list = std::string("expected one of ") + kInterfaceKeys;
  const Case cases[] = {
      {"typo.yaml",
       "name: t\ninterfaces:\n  a:\n    actions:\n      - name: X\n        json_ouput: {a: 1}\n",
       {"unknown field `json_ouput`, " + action_list + " at line 6 column 9; did you mean "
        "`json_output`?"},
       nullptr},
      {"route.yaml", "name: t\ninterfaces:\n  a:\n    rout: /x\n    actions: []\n",
       {"interfaces.a: unknown field `rout`, " + interface_list +
        " at line 4 column 5; did you mean `route`?"},
       nullptr},
      {"word.yaml",
       "name: t\ninterfaces:\n  a:\n    actions:\n      - name: X\n"
       "        lookup_concurrency: ten\n",
       {"lookup_concurrency: invalid type: string \"ten\", expected u64 at line 6 column 29"},
       nullptr},
      // A connector's boolean takes true or false; yes is text there unless tagged.
      {"yes.yaml",
       "name: t\ninterfaces:\n  a:\n    actions:\n      - name: X\n"
       "        only_new: {key: k, skip_when_empty: yes}\n",
       {"only_new.skip_when_empty: invalid type: string \"yes\", expected a boolean at line 6"},
       nullptr},
      // An unsigned count has no minus sign, not even on zero.
      {"zero.yaml",
       "name: t\ninterfaces:\n  a:\n    actions:\n      - name: X\n        json_output: [1]\n"
       "        post_transforms: [{return_row: -0}]\n",
       {"return_row: invalid type: integer `0`, expected usize at line 7"}, nullptr},
      {"secret.yaml",
       "name: t\nglobal:\n  secrets:\n    api: {kind: hunter2}\ninterfaces: {}\n",
       {"unknown variant `<redacted>`"}, "hunter2"},
      {"root.yaml", "interfaces: {}\n", {"missing field `name` at line 1 column 1"}, nullptr},
  };
  for (const auto& c : cases) {
    const auto file = dir.write(c.file, c.text);
    Process run({"cli", "--config", file.string(), "--interface", "a"}, dir.path());
    EXPECT_EQ(run.wait(), 1) << c.file;
    const Stop stop = stop_of(run);
    // The log cuts a message past 512 bytes; the event then holds the whole reason in `error`.
    const auto cut = stop.message.find("\u2026[truncated]");
    if (cut == std::string::npos) {
      EXPECT_TRUE(stop.error.empty()) << stop.error;
    } else {
      EXPECT_EQ(cut, 512u) << stop.message;
      EXPECT_EQ(stop.reason().substr(0, cut), stop.message.substr(0, cut));
    }
    const std::string message = stop.reason();
    std::size_t at = 0;
    for (const auto& part : c.parts) {
      at = message.find(part, at);
      EXPECT_NE(at, std::string::npos) << c.file << ": " << part << "\n" << message;
      if (at == std::string::npos) break;
    }
    if (c.hidden) EXPECT_EQ(message.find(c.hidden), std::string::npos) << message;
  }
}

// The ERROR events of a run, in order, as the log's JSON fields.
std::vector<boost::json::object> error_events(const Process& run) {
  std::vector<boost::json::object> events;
  const std::string err = run.err();
  for (std::size_t from = 0; from < err.size();) {
    const auto end = err.find('\n', from);
    const std::string line = err.substr(from, end == std::string::npos ? end : end - from);
    from = end == std::string::npos ? err.size() : end + 1;
    if (line.find("\"level\":\"ERROR\"") == std::string::npos) continue;
    events.push_back(boost::json::parse(line).at("fields").as_object());
  }
  return events;
}

// Every file of --config-dir that does not load is told first that every file there is loaded
// as a configuration; one that reads as a configuration also gets, in `hint` after it, that its
// mistake is to be fixed in it rather than moved out. Then the reason, and status 1.
TEST(LoadMessages, EveryFileThatDoesNotLoadIsToldItIsLoadedAsAConfig) {
  const std::string kReminder =
      "every file in --config-dir is loaded as a config; if this one is not (a variables map for "
      "CORVANE__CX_VAR_FILE, notes, a backup), move it outside the directory";
  const std::string kFixInPlace =
      "this file reads as a configuration (`name` or `interfaces` at its top), so the mistake the "
      "next line names is in it: fix it there, since moving the file out would only hide it";
  struct Case {
    const char* text;
    bool reads_as_config;
    std::string error;  // after "Error in FILE at path "; empty: the start of a long one
  };
  const Case cases[] = {
      {"region: eu\nstage: prod\n", false,  // a variables map
       "'region': unknown field `region`, expected one of `cx_uuid`, `cx_org_uuid`, "
       "`metrics_enabled`, `expose_metrics`, `version`, `description`, `name`, `docs`, "
       "`interfaces`, `global`, `network`, `mcp_servers`, `on_error` at line 1 column 1"},
      {"- buy milk\n- call the bank\n", false,  // notes
       "'.': invalid type: sequence, expected struct IntegrationConfig at line 1 column 1"},
      {"Remember: [the deploy\n", false,  // notes that are no YAML
       "'.': did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence "
       "at line 1 column 11"},
      {"name: t\ninterfaces:\n  a:\n    rout: /x\n    actions: []\n", true,
       "'interfaces.a.rout': interfaces.a: unknown field `rout`, expected one of `capture`"},
      {"name: t\ninterfaces:\n  a: [\n", true,  // a configuration that is no YAML
       "'.': did not find expected node content at line 4 column 1, while parsing a flow node at "
       "line 4 column 1"},
      {"interfaces:\n  a: {actions: []}\n", true,  // one without its name
       "'.': missing field `name` at line 1 column 1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "configs");
    const auto file = dir.write("configs/file.yaml", c.text);
    Process run({"cli", "--config-dir", (dir.path() / "configs").string(), "--interface", "a"},
                dir.path());
    EXPECT_EQ(run.wait(), 1) << c.text;
    const auto events = error_events(run);
    ASSERT_EQ(events.size(), 2u) << c.text << "\n" << run.err();
    EXPECT_EQ(events[0].at("message").as_string(), kReminder) << c.text;
    const auto* hint = events[0].if_contains("hint");
    if (c.reads_as_config) {
      ASSERT_NE(hint, nullptr) << c.text;
      EXPECT_EQ(hint->as_string(), kFixInPlace) << c.text;
    } else {
      EXPECT_EQ(hint, nullptr) << c.text;
    }
    const Stop stop = stop_of(run);
    const std::string expected =
        "cannot start: " + file.string() + ": Error in " + file.string() + " at path " + c.error;
    if (c.reads_as_config && c.error.find("unknown field") != std::string::npos) {
      EXPECT_TRUE(stop.reason().starts_with(expected)) << stop.reason();
    } else {
      EXPECT_EQ(stop.message, expected);
    }
  }
}

TEST(LoadMessages, MarkersThatCannotWorkAreWarnedAboutAtLoad) {
  TempDir dir;
  const auto file = dir.write("markers.yaml", R"(name: markers
interfaces:
  greet:
    actions:
      - name: Hello
        json_output:
          shout: "a|body::name -> uppr|"
          plain: hello a|body::name
)");
  Process run({"cli", "--config", file.string(), "--interface", "greet"}, dir.path());
  run.wait();
  const std::string err = run.err();
  const std::pair<std::string, std::string> expected[] = {
      {"interfaces.greet.actions[0].json_output.shout", "\"line\":7"},
      {"interfaces.greet.actions[0].json_output.plain", "\"line\":8"}};
  for (const auto& [path, line] : expected) {
    const auto at = err.find("\"path\":\"" + path + "\"");
    ASSERT_NE(at, std::string::npos) << path << "\n" << err;
    const auto start = err.rfind('\n', at) + 1;
    const std::string event = err.substr(start, err.find('\n', at) - start);
    EXPECT_NE(event.find("\"level\":\"WARN\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"file\":\"" + file.string() + "\""), std::string::npos) << event;
    EXPECT_NE(event.find(line), std::string::npos) << event;
  }
  EXPECT_NE(err.find("has the step `uppr`, which is no filter (Unknown filter: uppr)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the marker that opens at `a|body::name` does not close"), std::string::npos)
      << err;
  // When the run meets the step, the event of the action it stops says why.
  EXPECT_NE(err.find(R"("message":"pre-assert did not pass, not performing action")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(R"("errors":"Failed to parse interpolation: Unknown filter: uppr")"),
            std::string::npos)
      << err;
}

// An action whose `database` names no entry of `global.databases`, and a condition that names no
// action of the interface, are warned about when the file loads, with the file, the names there
// are and the nearest; a run still fails as it did. The first action, whose conditions are never
// judged, runs, and its warning says so.
TEST(LoadMessages, NamesThatNameNothingAreWarnedAboutAtLoad) {
  TempDir dir;
  const auto file = dir.write("db.yaml", R"(name: db
global:
  databases:
    main: {driver: postgres, conn_string: "postgres://127.0.0.1:1/none"}
    reports: {driver: postgres, conn_string: "postgres://127.0.0.1:1/none"}
interfaces:
  orders:
    actions:
      - name: Table
        json_output: {ok: 1}
      - name: Read
        database: mian
        query: select 1
      - name: Next
        run_when_succeeded: [Tabel]
        json_output: {ok: 2}
  first:
    actions:
      - name: Start
        depends_on: [Setup]
        json_output: {ok: 3}
)");
  Process run({"cli", "--config", file.string(), "--interface", "orders"}, dir.path());
  run.wait();
  const std::string err = run.err();
  const std::string warnings[] = {
      "config lint: interface 'orders': action 'Read' uses database 'mian', which is not an "
      "entry of `global.databases` in this config \u2014 the action will fail each time it runs. "
      "Declare the entry there, or name one that is: `main`, `reports` (did you mean `main`?)",
      "config lint: interface 'orders': action 'Next' lists 'Tabel' in `run_when_succeeded`, "
      "which is not an action of this interface \u2014 the action will never run (each run "
      "refuses it with \"no previous action 'Tabel' exists to work\"). Name one that is: "
      "`Table`, `Read`, `Next` (did you mean `Table`?)",
      // The first action's conditions are never judged: it runs, and the finding says so.
      "config lint: interface 'first': action 'Start' lists 'Setup' in `depends_on`, which is "
      "not an action of this interface \u2014 but it is the first action there, whose "
      "conditions are never judged: it runs at once, and the `depends_on` has no effect. Drop "
      "it, or move the action after the one it waits for",
  };
  for (const auto& warning : warnings) {
    const auto at = err.find(boost::json::serialize(boost::json::value(warning)));
    ASSERT_NE(at, std::string::npos) << warning << "\n" << err;
    const auto event = boost::json::parse(line_at(err, at)).as_object();
    EXPECT_EQ(event.at("level"), "WARN");
    const auto& fields = event.at("fields").as_object();
    EXPECT_EQ(fields.at("message").as_string(), warning);
    EXPECT_EQ(fields.at("config"), "db");
    EXPECT_EQ(fields.at("file").as_string(), file.string());
  }
  const std::string output = run.out() + err;
  EXPECT_NE(output.find("unable to find database connection: mian"), std::string::npos) << output;
  EXPECT_NE(output.find("no previous action 'Tabel' exists to work (in `run_when_succeeded` of "
                        "'Next')"),
            std::string::npos)
      << output;
  Process first({"cli", "--config", file.string(), "--interface", "first"}, dir.path());
  EXPECT_EQ(first.wait(), 0) << first.out() << first.err();
  const auto answer = boost::json::parse(first.out());
  EXPECT_EQ(answer.at("data").at("Start").at("data"), boost::json::parse(R"({"ok":3})"))
      << first.out();
}

// A first action's conditions are never judged, whatever they name: each condition that names
// an action of the list is warned about when `corvane server` loads the file, and the action runs
// on every request all the same (`run_when_failed` naming an action that succeeds among them);
// a `conditional_input` chooses before anything completes, and so fails on every request.
TEST(LoadMessages, EveryConditionOfAFirstActionIsWarnedAboutAtLoad) {
  struct Case {
    const char* condition;  // YAML of the first action's condition, naming `Check`
    std::string warning;
    const char* error = nullptr;  // of the first action, which otherwise runs
  };
  auto named = [](std::string key) {
    return "config lint: interface 'guarded': action 'Guard' lists 'Check' in `" + key +
           "`, but it is the first action of this interface, whose conditions are never judged: "
           "it runs at once on every request, without waiting for 'Check' or asking how it "
           "ended, and the `" + key + "` has no effect. Drop it, or move the action after the "
           "one it waits for";
  };
  const Case cases[] = {
      {"run_when_failed: [Check]", named("run_when_failed")},
      {"run_when_succeeded: {actions: [Check], at_least: 1}", named("run_when_succeeded")},
      {"run_when_finished: [Check]", named("depends_on")},
      {"depends_on: [Check]", named("depends_on")},
      {"run_on_assertion: {tests: [{value: never, is_not_null: true}]}",
       "config lint: interface 'guarded': action 'Guard' sets `run_on_assertion`, but it is the "
       "first action of this interface, whose conditions are never judged: it runs at once on "
       "every request, whatever the tests find. Drop it, or move the action after another one, "
       "where it is judged"},
      {"conditional_input: [Check]",
       "config lint: interface 'guarded': action 'Guard' chooses its input by "
       "`conditional_input` from `Check`, but it is the first action of this interface, which "
       "waits for none of them: it chooses at once, before any has completed, so it fails on "
       "every request with \"action: no conditional input condition matched\". Move the action "
       "after the ones it chooses from",
       "action: no conditional input condition matched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    TempDir dir;
    ExampleServer server(dir.write("guarded.yaml", std::string(R"(name: guarded
interfaces:
  guarded:
    method: GET
    route: /guarded
    actions:
      - name: Guard
        hide_metrics: true
        )") + c.condition + R"(
        json_output: {guard: ran}
      - name: Check
        hide_metrics: true
        json_output: {ok: true}
)"));
    ASSERT_TRUE(server.live()) << server.log();
    const auto answer = server.get("/guarded");
    const auto guard = boost::json::parse(answer.body).at("data").at("Guard");
    if (c.error) {
      EXPECT_EQ(guard.at("error"), c.error) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(guard.at("data"), boost::json::parse(R"({"guard":"ran"})")) << answer.body;
    }
    const std::string log = server.log();
    const auto at = log.find(boost::json::serialize(boost::json::value(c.warning)));
    ASSERT_NE(at, std::string::npos) << c.warning << "\n" << log;
    const auto event = boost::json::parse(line_at(log, at)).as_object();
    EXPECT_EQ(event.at("level"), "WARN");
  }
}

// A watched file that no longer loads is told with the file in `path` (quoted) and the loader's
// text whole in `error`, as start-up gives it; the configuration it held stays in service.
TEST(LoadMessages, AReloadThatDoesNotLoadCarriesTheLoadersText) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "configs");
  const auto file = dir.write("configs/moving.yaml",
                              "name: moving\ninterfaces:\n  ping: {actions: [{name: P, "
                              "json_output: {ok: 1}}]}\n");
  const int port = free_server_port();
  auto server = serve_directory(dir.path() / "configs", dir.path(), port);
  ASSERT_TRUE(wait_until_live(*server, port)) << server->err();
  // Written in one step, so that the watcher never reads half of it.
  dir.write("configs/moving.tmp", "name: moving\ninterfaces:\n  ping:\n    rout: /x\n");
  std::filesystem::rename(dir.path() / "configs/moving.tmp", file);
  std::string issue;
  for (int i = 0; i < 600 && issue.empty(); ++i) {
    const std::string err = server->err();
    if (const auto at = err.find("\"message\":\"config issue\""); at != std::string::npos) {
      issue = line_at(err, at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(issue.empty()) << server->err();
  const auto fields = boost::json::parse(issue).at("fields").as_object();
  EXPECT_EQ(fields.at("path").as_string(), "\"" + file.string() + "\"");
  const std::string error(fields.at("error").as_string());
  EXPECT_EQ(error, "Error in " + file.string() +
                       " at path 'interfaces.ping.rout': interfaces.ping: unknown field `rout`, "
                       "expected one of " + kInterfaceKeys +
                       " at line 4 column 5; did you mean `route`?");
  EXPECT_EQ(http_request(port, "GET", "/ping").status, 200);
}

// The first of two files named `shop`: its interface `orders` takes WebSocket frames.
const std::string kFirstShop = R"(name: shop
interfaces:
  orders:
    ws: "on"
    actions: [{name: A, json_output: {from: a}}]
)";

// Of two files of one configuration name, the first by path is the one the name stands for: the
// server tells, naming both files, what that leaves out of the second (its schedules, and its
// interfaces that the triggers take from the first), at start and again when a change adds to it;
// `corvane cli` tells it before its run.
TEST(LoadMessages, TwoFilesOfOneNameAreToldWhatTheSecondLeavesOut) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "configs");
  const auto first = dir.write("configs/a.yaml", kFirstShop + R"(  nightly:
    schedule: {cron: "0 0 * * *", enabled: true}
    actions: [{name: A, json_output: {from: a}}]
)");
  const std::string second_text = R"(name: shop
interfaces:
  orders:
    ws: "on"
    mqtt: orders
    actions: [{name: B, json_output: {from: b}}]
  weekly:
    schedule: {cron: "0 0 * * 1", enabled: true}
    actions: [{name: B, json_output: {from: b}}]
  only_b:
    actions: [{name: B, json_output: {from: b}}]
)";
  const auto second = dir.write("configs/b.yaml", second_text);
  const int port = free_server_port();
  auto server = serve_directory(dir.path() / "configs", dir.path(), port);
  ASSERT_TRUE(wait_until_live(*server, port)) << server->err();
  auto warning = [&](const std::string& schedules) {
    return "config 'shop' is loaded from " + first.string() + " and from " + second.string() +
           "; the first by path is the one its name stands for, which leaves out of " +
           second.string() + ": " + schedules + " (only the first file's schedules run); "
           "`orders`, run from " + first.string() + " for WebSocket frames and `corvane cli`. "
           "Give one of the files another `name`";
  };
  // The event that holds `message`, once the server has logged it.
  auto event_of = [&](const std::string& message) -> std::optional<boost::json::object> {
    const std::string quoted = boost::json::serialize(boost::json::value(message));
    for (int i = 0; i < 600; ++i) {
      const std::string err = server->err();
      if (const auto at = err.find(quoted); at != std::string::npos) {
        return boost::json::parse(line_at(err, at)).as_object();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  };
  const auto at_start = event_of(warning("the schedule of `weekly`"));
  ASSERT_TRUE(at_start) << server->err();
  EXPECT_EQ(at_start->at("level"), "WARN");
  const auto& fields = at_start->at("fields").as_object();
  EXPECT_EQ(fields.at("config").as_string(), "shop");
  EXPECT_EQ(fields.at("file").as_string(), second.string());
  EXPECT_EQ(fields.at("first").as_string(), first.string());
  EXPECT_EQ(boost::json::parse(fields.at("left_out").as_string()),
            boost::json::parse(boost::json::serialize(boost::json::array{
                "the schedule of `weekly`",
                "`orders`, run from " + first.string() + " for WebSocket frames and `corvane cli`"})));

  // A change of the second file that leaves out more is told again; the watcher keys the file by
  // its absolute path, which the directory's already is.
  dir.write("configs/b.tmp", second_text + R"(  daily:
    schedule: {cron: "0 0 * * *", enabled: true}
    actions: [{name: B, json_output: {from: b}}]
)");
  std::filesystem::rename(dir.path() / "configs/b.tmp", second);
  EXPECT_TRUE(event_of(warning("the schedules of `daily` and `weekly`"))) << server->err();
  // What the second file alone holds is served from it.
  const auto only_b = http_request(port, "GET", "/only_b");
  EXPECT_NE(only_b.body.find("\"from\":\"b\""), std::string::npos) << only_b.body;

  // `corvane cli` over the same directory tells the same before it runs.
  Process cli({"cli", "--config-dir", (dir.path() / "configs").string(), "--interface", "only_b"},
              dir.path());
  EXPECT_EQ(cli.wait(), 0) << cli.out() << cli.err();
  EXPECT_NE(cli.out().find("\"from\":\"b\""), std::string::npos) << cli.out();
  const std::string told =
      boost::json::serialize(boost::json::value(warning("the schedules of `daily` and `weekly`")));
  EXPECT_NE(cli.err().find(told), std::string::npos) << cli.err();
}

// However much is left out, the warning's `left_out` names every item, whole, where its message
// is cut at its length bound: twenty schedules and an interface taken from the first file.
TEST(LoadMessages, WhatTwoFilesOfOneNameLeaveOutIsListedWhole) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "configs");
  const auto first = dir.write("configs/a.yaml", kFirstShop);
  std::string second_text = R"(name: shop
interfaces:
  orders:
    ws: "on"
    actions: [{name: B, json_output: {from: b}}]
  only_b:
    actions: [{name: B, json_output: {from: b}}]
)";
  boost::json::array expected;
  for (int i = 1; i <= 20; ++i) {
    const std::string name = fmt::format("schedule_{:02}", i);
    second_text += "  " + name + R"(:
    schedule: {cron: "0 0 * * *", enabled: true}
    actions: [{name: B, json_output: {from: b}}]
)";
    expected.emplace_back("the schedule of `" + name + "`");
  }
  expected.emplace_back("`orders`, run from " + first.string() +
                        " for WebSocket frames and `corvane cli`");
  dir.write("configs/b.yaml", second_text);

  Process cli({"cli", "--config-dir", (dir.path() / "configs").string(), "--interface", "only_b"},
              dir.path());
  EXPECT_EQ(cli.wait(), 0) << cli.out() << cli.err();
  std::vector<boost::json::object> told;
  for (auto& event : log_events(cli.err())) {
    if (event.at("target") == "corvane_configs" && message_of(event).starts_with("config 'shop'"))
      told.push_back(std::move(event));
  }
  ASSERT_EQ(told.size(), 1u) << cli.err();
  const auto& fields = told[0].at("fields").as_object();
  EXPECT_EQ(told[0].at("level"), "WARN");
  EXPECT_TRUE(message_of(told[0]).ends_with("\u2026[truncated]")) << message_of(told[0]);
  EXPECT_EQ(boost::json::parse(fields.at("left_out").as_string()), boost::json::value(expected))
      << fields.at("left_out");
}

}  // namespace
}  // namespace corvane::testing
