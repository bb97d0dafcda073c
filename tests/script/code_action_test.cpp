// The code action: its settings and payload, the embedded path through the CPU pool, and the
// worker path against fake workers (small Python programs written per case) that drive every
// outcome of the line protocol.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "runners/run_context.hpp"
#include "script/code_action.hpp"
#include "script/worker_protocol.hpp"
#include "support/test_runtime.hpp"

namespace corvane::script {
namespace {

namespace fs = std::filesystem;
using boost::json::value;

// Folds both outcomes into one string, so a single comparison covers value and error alike. The
// prefix keeps them apart: a script that returns the text boom gives ok "boom", one that fails
// with it gives error boom.
std::string shown(const std::expected<value, std::string>& r) {
  return r ? "ok " + json::to_text(*r) : "error " + r.error();
}

// Builds the boxed form of the action, the one that can carry a mode and a time limit. What the
// caller leaves out stays unset here, so code_settings has to supply the default.
config::CodeAction long_form(std::string source, bool each_item = false,
                             std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  config::CodeConfig full;
  full.source = std::move(source);
  if (each_item) full.mode = config::CodeMode::EachItem;
  full.timeout_ms = timeout_ms;
  return config::CodeAction(config::Box<config::CodeConfig>(std::move(full)));
}

// Blocks the calling thread until the action has finished on the test runtime. The fixed names
// orders and shape are what scripts see as $workflow.name and $node.name, and what error texts
// show as 'orders::shape'.
std::string run(const config::CodeAction& code, value items = nullptr,
                value actions = boost::json::object{}) {
  return shown(core::block_on(testing::test_runtime(),
                              run_code_action(code, std::move(items), std::move(actions),
                                              "orders", "shape", Owner::node())));
}

TEST(CodeAction, SettingsAndDefaults) {
  const auto short_form = code_settings(config::CodeAction(std::string("return 1;")));
  EXPECT_EQ(short_form.source, "return 1;");
  EXPECT_FALSE(short_form.each_item);
  EXPECT_EQ(short_form.timeout_ms, 300'000u);
  EXPECT_EQ(short_form.memory_bytes, 268'435'456u);
  EXPECT_TRUE(short_form.dependencies.empty());

  const auto full = code_settings(long_form("x", true, 50));
  EXPECT_TRUE(full.each_item);
  EXPECT_EQ(full.timeout_ms, 50u);

  // The execution member is present but empty, so a script may read through it without meeting an
  // undefined object.
  EXPECT_EQ(json::to_text(script_meta("orders", "shape")),
            R"({"workflow":{"name":"orders"},"execution":{},"node":{"name":"shape"}})");
}

TEST(CodeAction, EmbeddedPath) {
  // Without a mode the source runs once over the whole input, so items.length is 3 here, not 1
  // three times.
  EXPECT_EQ(run(config::CodeAction(std::string("return [$workflow.name, $node.name, items.length];")),
                boost::json::parse("[1,2,3]")),
            R"(ok ["orders","shape",3])");
  // In each-item mode the source runs per element with $json bound to it, and the results are
  // collected in input order: 1 gives 2, 2 gives 4.
  EXPECT_EQ(run(long_form("return $json * 2;", true), boost::json::parse("[1,2]")), "ok [2,4]");
  // Earlier results reach `$` and stay as the runner recorded them.
  EXPECT_EQ(run(config::CodeAction(std::string("return $('fetch').first().json;")), nullptr,
                boost::json::parse(R"({"fetch":{"a":1}})")),
            R"(ok {"a":1})");
  // The loop never yields, so the limit has to interrupt running code; a check made only between
  // awaits would hang this test. The message repeats the configured limit.
  EXPECT_EQ(run(long_form("while (true) {}", false, 100)),
            "error the script did not finish within 100ms");
}

TEST(CodeAction, ConcurrentExecutionsWaitForPermits) {
  // More executions than CPU-pool permits: the rest wait their turn, none fails.
  std::vector<std::thread> threads;
  // Incremented from all the threads at once, hence atomic; it is read only after every thread has
  // been joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 24; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The counter can be taken by reference, as it outlives the joined threads.
    threads.emplace_back([&, i] {
      // The timer keeps the executions alive long enough to overlap. Each script returns its own
      // index, so an answer handed to the wrong caller is missed by the count just as a failure
      // is.
      const auto got = run(long_form("await new Promise(r => setTimeout(r, 20)); return " +
                                     std::to_string(i) + ";"));
      if (got == "ok " + std::to_string(i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
}

TEST(CodeAction, RunsThroughTheRunnersSeam) {
  // Goes through the function that install_script_services puts into the services, the way a
  // runner calls it, with recorded actions in place of a ready-made object of results.
  runners::RunServices services;
  install_script_services(services);
  ASSERT_TRUE(services.run_code);
  auto records = std::make_shared<runners::RecordList>();
  auto add = [&](std::string name, value data, bool completed) {
    runners::ActionRun r;
    r.name = std::make_shared<const std::string>(std::move(name));
    r.completed = completed;
    r.set_data(std::move(data));
    records->push_back(std::move(r));
  };
  add("fetch", boost::json::parse("[1,2]"), true);
  add("later", value("not yet"), false);
  // A second record under a name already taken. The expected length of 2 comes from the first one,
  // [1,2]; had this later text replaced it, the count would not be 2.
  add("fetch", value("enclosing run's"), true);
  const config::CodeAction code(std::string("return [$('fetch').all().length, $('later').all().length];"));
  auto got = core::block_on(testing::test_runtime(),
                            services.run_code(code, nullptr, records, Owner::node(), "orders", "shape"));
  // The action that has not completed yields an empty list, not an error and not its provisional
  // data.
  EXPECT_EQ(shown(got), "ok [2,0]");
}

// ---- The worker path -------------------------------------------------------------------------

class FakeWorker : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because several fake workers exit without reading their request: writing to
  // the closed pipe would otherwise end the whole test process instead of returning an error.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/corvane-fake-worker-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("CORVANE_SCRIPT_STORE", (dir_ / "stores").c_str(), 1);
  }
  // Environment variables belong to the whole process, so they are unset here; later tests would
  // otherwise be pointed at a directory that no longer exists.
  void TearDown() override {
    ::unsetenv("CORVANE_SCRIPT_STORE");
    ::unsetenv("CORVANE__SCRIPT_RUNTIME_JS");
    // The overload with an error code does not throw, so a leftover file cannot turn the cleanup
    // into a test failure.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Installs a fake worker whose body (Python) runs after `request` holds the parsed request.
  void worker(const std::string& body, bool executable = true) {
    // The path is the same for each call, so a later body replaces the earlier one and a test can
    // go through many workers.
    const fs::path path = dir_ / "corvane-runtime-js-deno";
    // The stream is a temporary, closed at the end of the statement. That matters: Linux refuses
    // to execute a file still open for writing. The helper out flushes each line, since Python
    // holds back output to a pipe and the reader would wait for it.
    std::ofstream(path) << "#!/usr/bin/python3\n"
                           "import json, os, sys, time\n"
                           "def out(line):\n"
                           "    sys.stdout.write(line + '\\n'); sys.stdout.flush()\n"
                        << body << "\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("CORVANE__SCRIPT_RUNTIME_JS", path.c_str(), 1);
  }

  // Calls run_in_worker directly, without the choice between embedded and worker path. The
  // dependencies are the same in each call, which is why the tests can expect one fixed store
  // directory name. The action waits for timeout_ms plus grace.
  std::string run_worker(const std::string& source, std::chrono::milliseconds grace = std::chrono::seconds(30),
                         std::uint64_t timeout_ms = 1000, bool each_item = false) {
    CodeSettings settings;
    settings.source = source;
    settings.timeout_ms = timeout_ms;
    settings.each_item = each_item;
    settings.dependencies = {{"left-pad", "1.3.0"}};
    return shown(core::block_on(testing::test_runtime(),
                                run_in_worker(settings, boost::json::parse("[1]"),
                                              boost::json::object{}, script_meta("orders", "shape"),
                                              "orders", "shape", grace)));
  }

  // The greeting, which has to be the first line a worker writes, before it is given any answer to
  // send.
  static constexpr const char* kHello =
      R"(out('{"runtime":"deno","language":"js","version":"2.1","engine":"v8","npm":true}'))";
  static constexpr const char* kRead = "request = json.loads(sys.stdin.readline())";

  fs::path dir_;
};

TEST_F(FakeWorker, ProtocolOutcomes) {
  struct Case {
    const char* why;
    std::string body;
    std::string expected;
  };
  // Copied into strings because two character pointers cannot be joined with +.
  const std::string hello = kHello, read = kRead;
  // The bodies differ in how far they get: a failure before or in the greeting has other wording
  // than one in the answer. The endless greeting writes 70000 bytes without a newline, over the
  // limit of 65536, and then sleeps, so the error must come from the length and not from the end
  // of the stream.
  const std::vector<Case> cases = {
      {"the answer's value", hello + "\n" + read + "\nout('{\"id\":1,\"value\":{\"sum\":3}}')",
       R"(ok {"sum":3})"},
      {"a greeting as a five-element array",
       "out('[\"deno\",\"js\",\"2.1\",\"v8\",false]')\n" + read + "\nout('{\"id\":1,\"value\":1}')",
       "ok 1"},
      {"the id is not compared", hello + "\n" + read + "\nout('{\"id\":7,\"value\":3}')", "ok 3"},
      {"null is a value", hello + "\n" + read + "\nout('{\"id\":1,\"value\":null}')", "ok null"},
      {"value wins over error", hello + "\n" + read + "\nout('{\"id\":1,\"value\":2,\"error\":\"x\"}')",
       "ok 2"},
      {"trailing blanks and a carriage return", hello + "\n" + read + "\nsys.stdout.write('{\"id\":1,\"value\":4}  \\r\\n')",
       "ok 4"},
      {"the script's error", hello + "\n" + read + "\nout('{\"id\":1,\"error\":\"boom in worker\"}')",
       "error boom in worker"},
      {"npm as a string",
       R"(out('{"runtime":"deno","language":"js","version":"2.1","engine":"v8","npm":"true"}'))",
       "error the script runtime sent an unreadable greeting: invalid type: string, expected a boolean"},
      {"a member twice",
       R"(out('{"runtime":"a","runtime":"b","language":"js","version":"2.1","engine":"v8","npm":true}'))",
       "error the script runtime sent an unreadable greeting: duplicate field `runtime`"},
      {"a member missing", R"(out('{"runtime":"deno","language":"js","version":"2.1","engine":"v8"}'))",
       "error the script runtime sent an unreadable greeting: missing field `npm`"},
      {"another language",
       R"(out('{"runtime":"rt","language":"ts","version":"2.1","engine":"x","npm":false}'))",
       "error the installed runtime 'rt' 2.1 serves 'ts', not 'js'"},
      {"an answer without id", hello + "\n" + read + "\nout('{\"value\":3}')",
       "error the script runtime sent an unreadable answer: data did not match any variant of untagged enum Response"},
      {"a log line before the answer", hello + "\n" + read + "\nout('loading modules')\nout('{\"id\":1,\"value\":1}')",
       "error the script runtime sent an unreadable answer: expected value at line 1 column 1"},
      {"exit after the greeting", hello + "\n" + read + "\nsys.exit(0)",
       "error the script runtime exited without answering"},
      {"exit at once", "sys.exit(3)", "error the script runtime exited before it identified itself"},
      {"a greeting without end", "sys.stdout.write('x' * 70000); sys.stdout.flush(); time.sleep(5)",
       "error the script runtime sent an unreadable greeting: the line is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    worker(c.body);
    EXPECT_EQ(run_worker("import x from 'left-pad'; return x;"), c.expected) << c.why;
  }
}

TEST_F(FakeWorker, RequestAndEnvironment) {
  ::setenv("CORVANE__DATABASE_URL", "postgres://user:secret@db/app", 1);
  // The worker answers with what it was given: the parsed request, its environment and the
  // package.json of its store. Reading that file also shows that it exists before the worker runs.
  worker(std::string(kHello) + "\n" + kRead +
         "\nout(json.dumps({'id': 1, 'value': {'request': request, 'env': dict(os.environ), "
         "'store': open(os.path.join(os.environ['CORVANE_SCRIPT_STORE'], 'package.json')).read()}}))");
  // The unusual limit and the each-item mode are chosen to be recognisable in the request checked
  // below.
  const std::string got = run_worker("const m = require('left-pad');", std::chrono::seconds(30), 1234, true);
  ::unsetenv("CORVANE__DATABASE_URL");
  // Stops here on an error, since the next line cuts off the three characters of the prefix and
  // parses the rest as JSON.
  ASSERT_TRUE(got.starts_with("ok ")) << got;
  const auto answer = boost::json::parse(got.substr(3));
  const auto& request = answer.at("request");
  // Compared as text, so the order of the members is fixed too. The memory limit is the default of
  // CodeSettings, which run_worker leaves alone.
  EXPECT_EQ(json::to_text(request),
            R"({"id":1,"source":"const m = require('left-pad');","mode":"each_item",)"
            R"("limits":{"timeout_ms":1234,"memory_bytes":268435456},"items":[1],"actions":{},)"
            R"("meta":{"workflow":{"name":"orders"},"execution":{},"node":{"name":"shape"}}})");
  const auto& env = answer.at("env").as_object();
  // The worker does not simply inherit the environment: the database address set above must not
  // reach it, while PATH does.
  EXPECT_FALSE(env.contains("CORVANE__DATABASE_URL"));
  EXPECT_FALSE(env.contains("CORVANE__SCRIPT_RUNTIME_JS"));
  EXPECT_TRUE(env.contains("PATH"));
  // The worker sees a subdirectory of the configured stores directory, not that directory itself.
  EXPECT_EQ(env.at("CORVANE_SCRIPT_STORE").as_string(),
            (dir_ / "stores" / "be55144f3c9e42c3").string());
  EXPECT_NE(answer.at("store").as_string().find("\"left-pad\": \"1.3.0\""), std::string::npos);
}

// The processes this test process started that are still there, reaped or not: a zombie keeps
// its entry (and its parent) until it is reaped.
std::vector<int> children_left() {
  std::vector<int> found;
  // If /proc cannot be opened, the error code makes the loop run zero times and the result is
  // empty.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the name may hold spaces and parentheses, the last ')' ends it.
    const auto close = line.rfind(')');
    // A process may end between the listing and the reading of its stat file; the line is then
    // empty, no parenthesis is found and the entry is skipped.
    if (close == std::string::npos) continue;
    // For "12 (a) b) S 77" the rest is " S 77", which gives state S and parent 77. Splitting at
    // the first parenthesis would read b as the state.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(FakeWorker, HungWorkerIsKilled) {
  // The worker greets, takes the request, writes its pid and hangs far longer than the test.
  worker(std::string(kHello) + "\n" + kRead +
         "\nopen(os.path.join(os.environ['CORVANE_SCRIPT_STORE'], 'pid'), 'w').write(str(os.getpid()))"
         "\ntime.sleep(600)");
  // Children an earlier test may still be reaping are not this test's.
  const auto before = children_left();
  // Takes a fresh listing on each call and removes the processes that were there before, leaving
  // the ones this test started.
  const auto new_children = [&] {
    auto now = children_left();
    std::erase_if(now, [&](int pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
    return now;
  };
  const fs::path pid_path = dir_ / "stores" / "be55144f3c9e42c3" / "pid";
  // A loaded machine may start the interpreter slower than the time the action gives it: a
  // worker cut off before it wrote its pid proves nothing about a hung one, so the time is
  // doubled until the worker got as far as hanging.
  int pid = 0;
  // Tries 300, 600, 1200 and so on up to 19200 ms, seven at most, and stops after the first in
  // which the worker wrote its pid.
  for (auto grace = std::chrono::milliseconds(300); pid == 0 && grace <= std::chrono::seconds(20);
       grace *= 2) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_worker("require('x')", grace, 100), "error the script runtime did not answer in time");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The answer comes at the action's time, not when the worker would end on its own.
    EXPECT_LT(took, std::chrono::seconds(300)) << "the action waited for the hung worker";
    // If the file is missing, nothing is read, pid stays 0 and the loop goes on with a longer
    // time.
    std::ifstream(pid_path) >> pid;
    std::cout << "given " << (grace.count() + 100) << " ms, the action answered after " << took.count()
              << " ms; the worker " << (pid > 0 ? "hung" : "had not yet hung") << "\n";
    // Killed and reaped once the action has its answer, however far it got.
    const auto answered = std::chrono::steady_clock::now();
    // Polls because the worker may be reaped shortly after the answer has been delivered; checking
    // at once would fail on that gap.
    for (auto until = answered + std::chrono::seconds(30);
         !new_children().empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(new_children(), std::vector<int>{}) << "a worker outlived the action";
    std::cout << "no worker left " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - answered).count()
              << " ms after the answer\n";
  }
  ASSERT_GT(pid, 0) << "the worker never got as far as hanging";
  // A zombie would still have its entry in /proc, so its absence shows that the worker was reaped
  // as well as killed.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(FakeWorker, StartFailures) {
  // The file is there but lacks the execute permission, so the start itself fails and the system's
  // error is passed on.
  worker(kHello, false);
  EXPECT_EQ(run_worker("require('x')"),
            "error could not start the script runtime: Permission denied (os error 13)");
  ::unsetenv("CORVANE__SCRIPT_RUNTIME_JS");
  ::setenv("CORVANE__SCRIPT_RUNTIME_JS", (dir_ / "absent").c_str(), 1);
  // Goes through the whole action this time: the import selects the worker path, and a configured
  // path with no file behind it counts as not installed, giving the instructions instead of a
  // system error.
  EXPECT_EQ(run(config::CodeAction(std::string("const x = require('x');"))),
            "error the script in 'orders::shape' imports a module, which needs the JavaScript "
            "runtime. It is not installed. Install it with `corvane runtime install js-deno` "
            "(CORVANE_DOWNLOAD_URL set to the https address of the server that publishes the "
            "script runtimes, CORVANE_DOWNLOAD_PUBLIC_KEY to its Ed25519 public key), or set "
            "CORVANE__SCRIPT_RUNTIME_JS to a worker binary. Scripts that import nothing keep "
            "working without it.");
}

TEST(WorkerProtocol, RequestLine) {
  ScriptRequest request{"return 1;", false, 10, 20, value(5), boost::json::object{}, nullptr};
  // The flag false becomes the mode all_items, and a null meta is written out, not dropped. The
  // newline at the end belongs to the message: the worker reads one line and would wait without
  // it.
  EXPECT_EQ(encode_request(request),
            R"({"id":1,"source":"return 1;","mode":"all_items","limits":{"timeout_ms":10,"memory_bytes":20},"items":5,"actions":{},"meta":null})"
            "\n");
  // The value of the id is not matched against the request, yet it must be of the right kind: 7
  // passes in the cases above, -1 does not, even with a value beside it.
  EXPECT_EQ(read_answer(R"({"id":-1,"value":1})").error(),
            "the script runtime sent an unreadable answer: data did not match any variant of untagged enum Response");
  // The greeting may come as an array, an answer may not.
  EXPECT_EQ(read_answer(R"([1,2])").error(),
            "the script runtime sent an unreadable answer: data did not match any variant of untagged enum Response");
}

}  // namespace
}  // namespace corvane::script
