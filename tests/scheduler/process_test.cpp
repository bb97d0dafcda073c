// The scheduler through the real executable: two `corvane server` nodes on one PostgreSQL share a
// `* * * * *` interface (one claim and one history row per minute, nothing lost when one node is
// killed between ticks, the survivor syncing an edited file), and a suspended run that outlives
// `kill -9` is finished by the restarted server's own resumer.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "deferred/pg_database.hpp"
#include "postgres/pg_pool.hpp"
#include "program/process_support.hpp"
#include "support.hpp"
#include "support/pg_service.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Starts real server processes against a private database and judges them from outside, through
// their HTTP answers, their log on standard error and SQL queries on the tables they write. A test
// writes the configuration first, then starts the servers, waits until they are live, and polls
// logs or tables with a time limit, since the work happens in other processes. The runtime here
// serves the test's own queries; it is created on first use and never destroyed, so pools can rely
// on it until the process ends.
core::Runtime& process_runtime() {
  static core::Runtime* instance = core::Runtime::create({.worker_threads = 2}).value().release();
  return *instance;
}

// The URL goes to the server processes, while the pool belongs to the test and keeps working when
// a server is killed.
struct Database {
  std::string url;
  postgres::PgPool pool;
  boost::json::array query(const std::string& statement) {
    // Blocks until the rows are there. A failed query marks the test as failed and returns an
    // empty array, so the caller carries on; reading a row with at(0) would then throw.
    auto rows = core::block_on(process_runtime(), postgres::pg_query_json(pool, statement, {}));
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? std::move(*rows) : boost::json::array();
  }
};

// Returns nothing when no database could be made or the pool did not open, so callers assert on
// the result before using it.
std::optional<Database> private_database(const std::string& server, std::string_view prefix) {
  const std::string url = deferred::testing::private_database_url(process_runtime(), server, prefix);
  if (url.empty()) return std::nullopt;
  auto pool = core::block_on(process_runtime(), postgres::pg_pool_from_url(url));
  if (!pool) return std::nullopt;
  return Database{url, std::move(*pool)};
}

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
  return scheduler::testing::eventually(pred, limit);
}

// The log lines of a process whose message is `message`, as their fields.
std::vector<boost::json::object> lines_with(const std::string& log, std::string_view message) {
  // Goes through the whole log on each call, so counts cover everything since the process started,
  // not just lines new since the last poll.
  return scheduler::testing::fields_of(scheduler::testing::split_lines(log), message);
}

int second_of_minute() {
  const auto now = std::chrono::system_clock::now();
  // Subtracts the start of the current minute from now and drops the fraction: 12:34:56.7 gives
  // 56. The result lies between 0 and 59.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                              now - std::chrono::floor<std::chrono::minutes>(now))
                              .count());
}

// Ends with a line break inside the interfaces map, which lets the longer version below append
// another interface.
constexpr const char* kTicker = R"(name: ticker
interfaces:
  tick:
    method: GET
    route: /tick
    schedule: {cron: "* * * * *", enabled: true}
    actions:
      - name: Now
        json_output: {ok: true}
)";

// The appended text starts with two spaces, making tock a sibling of tick. It is due once a day,
// so it changes the number of registered jobs and normally adds no run during the test.
const std::string kTickerWithTock = std::string(kTicker) + R"(  tock:
    method: GET
    route: /tock
    schedule: {cron: "0 3 * * *", enabled: true, timezone: Europe/Berlin}
    actions:
      - name: Now
        json_output: {ok: true}
)";

struct Node {
  int port = 0;
  std::unique_ptr<Process> process;
};

// Clustered nodes serving the ticker from one directory, on a private database.
struct TickerNodes {
  std::optional<Database> database;
  TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::filesystem::path configs = dir.path() / "configs";

  TickerNodes(const std::string& server, std::string_view prefix)
      : database(private_database(server, prefix)) {
    std::filesystem::create_directory(configs);
    dir.write("configs/ticker.yaml", kTicker);
  }
  std::unique_ptr<Process> start(int port, int udp_port) {
    // Reads database->url without a check, so the database must have been asserted first. Nodes
    // share one configuration directory, where a single edit reaches them all, and with metrics
    // off a node needs only the two ports passed here.
    return std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port), "--udp-port",
                                 std::to_string(udp_port), "--metrics-address", "off",
                                 "--log-level", "debug"},
        dir.path(),
        std::vector<std::pair<std::string, std::string>>{
            {"CORVANE__DATABASE_URL", database->url}, {"CORVANE__CLUSTERED", "true"}});
  }
};

TEST(SchedulerNodes, TwoNodesRunEachMinuteOnceAndSurviveAKill) {
  REQUIRE_PG_URL(server);
  TickerNodes cluster(server, "twonode");
  ASSERT_TRUE(cluster.database);
  auto& database = cluster.database;
  auto& dir = cluster.dir;

  // One node after the other; a port taken meanwhile by an outgoing connection gets a retry.
  Node nodes[2];
  for (auto& node : nodes) {
    bool live = false;
    for (int attempt = 0; attempt < 3 && !live; ++attempt) {
      // Both ports are held at once, so the two numbers differ, and both are let go before the
      // start so that the server can bind them. Each attempt draws a new pair.
      std::optional<PortHolder> port(std::in_place);
      std::optional<PortHolder> udp(std::in_place);
      node.port = port->port();
      const int udp_port = udp->port();
      port.reset();
      udp.reset();
      node.process = cluster.start(node.port, udp_port);
      live = static_cast<bool>(wait_until_live(*node.process, node.port));
    }
    ASSERT_TRUE(live) << node.process->err();
  }

  // Minutes are rendered as UTC text in the same format as the history query, so the two lists can
  // be compared directly.
  const std::string claims_query =
      "SELECT to_char(scheduled_minute AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') AS m FROM "
      "cx_scheduler_ticks WHERE interface_name = 'tick' ORDER BY scheduled_minute";
  // Cuts the start time down to its minute: a run started at 12:05:01 counts as 12:05 and so lines
  // up with the claim for 12:05.
  const std::string history_query =
      "SELECT to_char(date_trunc('minute', started_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') "
      "AS m FROM cx_scheduler_run_history WHERE interface_name = 'tick' ORDER BY started_at";
  auto minutes = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& row : database->query(query)) out.emplace_back(row.at("m").as_string());
    return out;
  };

  // Two minutes run by the pair, each finished, and then away from the minute's turn.
  ASSERT_TRUE(wait_for([&] { return minutes(history_query).size() >= 2; }, 150s))
      << nodes[0].process->err() << nodes[1].process->err();
  // From second 10 to 40 the last tick has had time to finish and the next is at least 20 seconds
  // away. A kill during a run could leave a claim without its history row and break the equality
  // checked at the end.
  ASSERT_TRUE(wait_for([&] { const int s = second_of_minute(); return s >= 10 && s <= 40; }, 60s));
  // The node that ran the latest minute dies without a word.
  auto latest = [&](int i) {
    // Takes the time of the node's last run as text. A node that has run nothing gives an empty
    // string, which sorts before any timestamp, so it is not chosen over one that has.
    auto ran = lines_with(nodes[i].process->err(), "executing scheduled job");
    return ran.empty() ? std::string() : std::string(ran.back().at("timestamp").as_string());
  };
  const int victim = latest(0) > latest(1) ? 0 : 1;
  const int survivor = 1 - victim;
  nodes[victim].process->signal(SIGKILL);
  // Waits for the process to be gone before the claims are counted, so claims beyond this count
  // can come only from the survivor.
  nodes[victim].process->wait();
  const std::size_t claimed_before = minutes(claims_query).size();

  // The survivor picks up an edit of the file and goes on with every minute.
  dir.write("configs/ticker.yaml", kTickerWithTock);
  ASSERT_TRUE(wait_for([&] {
    // Two registered and two desired jobs are tick and tock, which shows that the edited file was
    // loaded without a restart.
    for (const auto& line : lines_with(nodes[survivor].process->err(), "local jobs synced")) {
      if (line.at("registered") == 2 && line.at("desired") == 2) return true;
    }
    return false;
  }, 20s)) << nodes[survivor].process->err();
  // Two more claims can take up to two minutes; the limit leaves half a minute of slack.
  ASSERT_TRUE(wait_for([&] { return minutes(claims_query).size() >= claimed_before + 2; }, 150s));
  // A history row can follow its claim with a delay, so the tables are given time to agree before
  // the survivor is stopped.
  ASSERT_TRUE(wait_for([&] { return minutes(history_query).size() == minutes(claims_query).size(); }, 30s));
  // Stopped before the final reads, so that no new tick can fall between the two queries and make
  // them differ.
  nodes[survivor].process->signal(SIGINT);
  EXPECT_EQ(nodes[survivor].process->wait(), 0);

  const auto claimed = minutes(claims_query);
  const auto history = minutes(history_query);
  // One claim per minute (the key allows no more), one history row per claim, no minute missing.
  EXPECT_EQ(history, claimed);
  // At least two minutes before the kill and two after it.
  ASSERT_GE(claimed.size(), 4u);
  // Takes the distance from each claim to the one before. Claims at 12:01, 12:02 and 12:04 give
  // gaps of one and two minutes, hence false. The first claim has no predecessor, and its null gap
  // is filtered out.
  auto pool_query = database->query(
      "SELECT bool_and(gap = interval '1 minute') AS contiguous FROM (SELECT scheduled_minute - "
      "lag(scheduled_minute) OVER (ORDER BY scheduled_minute) AS gap FROM cx_scheduler_ticks "
      "WHERE interface_name = 'tick') g WHERE gap IS NOT NULL");
  EXPECT_EQ(pool_query.at(0).at("contiguous"), true);
  // Each minute ran on exactly one node.
  std::size_t executed = 0;
  // Includes the killed node, whose captured log is still readable.
  for (auto& node : nodes) {
    for (const auto& line : lines_with(node.process->err(), "executing scheduled job")) {
      // Leaves out tock, which would be counted as well if the test happened to run when it is
      // due.
      if (line.at("interface_name") == "tick") ++executed;
    }
  }
  EXPECT_EQ(executed, claimed.size());
  // Each finished minute logs the status its run answered with.
  for (auto& node : nodes) {
    for (const auto& line : lines_with(node.process->err(), "scheduled job completed")) {
      EXPECT_EQ(line.at("http_status_code"), 200) << boost::json::serialize(line);
    }
  }
  EXPECT_FALSE(lines_with(nodes[survivor].process->err(), "registered scheduled job").empty());
}

TEST(SchedulerNodes, ThreeNodesStartingTogetherOnAFreshDatabaseConnectAtOnce) {
  REQUIRE_PG_URL(server);
  TickerNodes cluster(server, "together");
  ASSERT_TRUE(cluster.database);
  // Each node's ports are picked first, so that the three start back to back.
  std::vector<PortHolder> ports(6);
  std::vector<Node> nodes(3);
  // The holders are released but kept, because their numbers are still read when the nodes start.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].port = ports[2 * i].port();
    ports[2 * i].release();
    ports[2 * i + 1].release();
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Starts without waiting for the node before, so the three meet the empty database at about
    // the same time; the waiting is done in a separate loop afterwards.
    nodes[i].process = cluster.start(nodes[i].port, ports[2 * i + 1].port());
  }
  for (auto& node : nodes) {
    ASSERT_TRUE(wait_until_live(*node.process, node.port)) << node.process->err();
  }
  for (auto& node : nodes) {
    ASSERT_TRUE(wait_for([&] {
      return !lines_with(node.process->err(), "customer scheduler database connected").empty();
    }, 20s)) << node.process->err();
    // Copied after the wait has seen the connection line, so the first entry below exists.
    const auto log = node.process->err();
    const auto connected = lines_with(log, "customer scheduler database connected");
    // Attempt 1 means the node connected at its first try, despite the others setting up the same
    // database.
    EXPECT_EQ(connected[0].at("attempt"), 1) << log;
    // The escaped bytes are the UTF-8 form of a long dash and have to match the server's message
    // exactly.
    EXPECT_TRUE(lines_with(log, "cannot reach CORVANE__DATABASE_URL \xE2\x80\x94 retrying").empty())
        << log;
    node.process->signal(SIGINT);
    EXPECT_EQ(node.process->wait(), 0);
  }
}

// Token and timeout come from the request body, so one interface can serve both a long and a short
// wait. Done runs after Approve and takes its result as input.
constexpr const char* kApprovals = R"(name: approvals
interfaces:
  request_approval:
    method: POST
    route: /approvals
    actions:
      - name: Approve
        wait_for_callback: {token: a|body::token|, timeout: a|body::timeout|}
      - name: Done
        depends_on: [Approve]
        input: a|Approve|
)";

TEST(SchedulerNodes, ARestartedServerResumesItsSuspendedRuns) {
  REQUIRE_PG_URL(server);
  auto database = private_database(server, "restart");
  ASSERT_TRUE(database);
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/approvals.yaml", kApprovals);
  // The clustered setting is not passed, so this is a single server with a database.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVANE__DATABASE_URL", database->url}};
  // Takes the holder by reference and releases it just before the launch; the caller still needs
  // its number for requests.
  auto start = [&](PortHolder& port) {
    port.release();
    return std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port.port()),
                                 "--metrics-address", "off"},
        dir.path(), env);
  };
  PortHolder first_port;
  auto first = start(first_port);
  ASSERT_TRUE(wait_until_live(*first, first_port.port())) << first->err();
  // 202 means the request was accepted while its run waits for the callback. This wait lasts an
  // hour, so it cannot expire during the test.
  EXPECT_EQ(http_request(first_port.port(), "POST", "/approvals",
                         R"({"token":"tok-answered","timeout":"1h"})").status, 202);
  EXPECT_EQ(http_request(first_port.port(), "POST", "/approvals",
                         R"({"token":"tok-silent","timeout":"2s"})").status, 202);
  // The process gets no chance to save anything on the way out, so whatever the next server
  // resumes must already be in the database.
  first->signal(SIGKILL);
  first->wait();
  EXPECT_EQ(database->query("SELECT run_uuid FROM cx_deferred_runs").size(), 2u);
  std::this_thread::sleep_for(3s);  // the short wait has run out meanwhile

  PortHolder second_port;
  auto second = start(second_port);
  ASSERT_TRUE(wait_until_live(*second, second_port.port())) << second->err();
  // The first pass at start finds the run whose deadline passed.
  ASSERT_TRUE(wait_for([&] { return lines_with(second->err(), "resumed run finished").size() == 1; }, 20s))
      << second->err();
  // The token was issued to the killed process, yet the new server has to recognise it.
  auto answer = http_request(second_port.port(), "POST",
                             "/_cx/resume/00000000-0000-0000-0000-000000000000/tok-answered",
                             R"({"approved":true})");
  // Again only an acceptance: the run itself is finished by a later pass of the resumer.
  EXPECT_EQ(answer.status, 202) << answer.body;
  // The next pass, at most 30 seconds on, takes the answered one.
  ASSERT_TRUE(wait_for([&] { return lines_with(second->err(), "resumed run finished").size() == 2; }, 45s))
      << second->err();
  // Finished runs leave the table, both the expired one and the answered one.
  EXPECT_TRUE(database->query("SELECT run_uuid FROM cx_deferred_runs").empty());
  const auto resuming = lines_with(second->err(), "resuming suspended runs");
  ASSERT_EQ(resuming.size(), 2u);
  // The first pass took a single run, the expired one, and left the hour-long wait alone.
  EXPECT_EQ(resuming[0].at("count"), 1);
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(), 0);
}

}  // namespace
}  // namespace corvane::testing
