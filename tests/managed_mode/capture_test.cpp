// Execution capture: the record's JSON line, the offer's budget and queue, the decision's levels,
// windows and payload limit, and the writer against a loopback log store.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "core/env_settings.hpp"
#include "managed_mode/capture.hpp"
#include "managed_mode/capture_decision.hpp"
#include "managed_mode/capture_writer.hpp"
#include "support.hpp"
#include "support/log_lines.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace corvane::managed_mode {
namespace {

using testing::eventually;
using corvane::testing::FakeServer;

// Follows a run through capture in stages: a candidate is decided on, becomes a record, is offered
// to a bounded queue, and is taken by the writer and posted as JSON lines. The stages meet in
// CaptureRuntime, which holds the queue, the bytes in flight, the token buckets and the counters,
// so the tests set its fields directly to reach an edge. Inputs have fixed values, and their sizes
// are stated as numbers rather than measured. The writer tests build the bodies they expect with
// line_of, so the exact text of a line is pinned by the ExecutionLine tests alone.
std::shared_ptr<const boost::json::value> shared(boost::json::value v) {
  return std::make_shared<const boost::json::value>(std::move(v));
}

// Builds a record that can be offered without going through a decision. The fixed fields are the
// ones spelled out in the expected JSON line below, so changing one here breaks that text.
ExecutionRecord record(std::uint32_t tenant, std::string name = "orders", std::uint64_t bytes = 10) {
  ExecutionRecord r;
  // Reads name before it is moved into interface below; the other order would leave an unspecified
  // string after the prefix.
  r.run_uuid = "run-" + name;
  r.org_uuid = "org-1";
  r.config_uuid = "cfg-9";
  r.environment = "production";
  r.interface = std::move(name);
  r.region = "eu";
  r.transport = "http";
  r.duration_ms = 35;
  r.started_at_ms = 1000;
  r.http_code = 200;
  r.tenant = tenant;
  // The offer charges this figure to the budget. It is not derived from the payloads, so a test
  // can offer a huge record without allocating one.
  r.approx_bytes = bytes;
  return r;
}

// The line includes its closing newline, so expected bodies of several records can be made by
// plain concatenation.
std::string line_of(const ExecutionRecord& r) {
  std::string body;
  append_execution_line(body, r);
  return body;
}

TEST(ExecutionLine, MembersInOrderWithPayloadsAsText) {
  auto r = record(7);
  r.input = shared(boost::json::parse(R"({"a":1})"));
  // The input object is written as a JSON string, hence the escaped quotes. No output or
  // replay_blocked_by was set, and both members are left out. The _msg text joins interface,
  // status and duration ("orders", 200, 35), and _time repeats started_at_ms.
  EXPECT_EQ(line_of(r),
            R"({"run_uuid":"run-orders","org_uuid":"org-1","config_uuid":"cfg-9",)"
            R"("environment":"production","interface":"orders","region":"eu","transport":"http",)"
            R"("http_code":200,"duration_ms":35,"started_at_ms":1000,"failed":false,)"
            R"("replayable":true,"input":"{\"a\":1}","_msg":"orders 200 35ms","_time":1000})"
            "\n");
  // A payload that is already a string keeps its own text and gets no second pair of quotes.
  r.input = shared(boost::json::value("abc"));
  // A pointer to a JSON null differs from no pointer: it is written as the text "null", while the
  // unset output above produced no member at all.
  r.output = shared(boost::json::value(nullptr));
  r.replay_blocked_by = "charge";
  r.replayable = false;
  r.failed = true;
  const auto line = line_of(r);
  EXPECT_NE(line.find(R"("failed":true,"replayable":false,"replay_blocked_by":"charge","input":"abc","output":"null")"),
            std::string::npos)
      << line;
}

// Names match whatever their case: "cookie" and "Authorization" are both masked. A masked header
// keeps its name and has its value replaced by ***, while an ordinary one such as accept passes
// unchanged.
TEST(ExecutionLine, CredentialHeaderValuesNeverLeave) {
  auto r = record(7);
  r.input = shared(boost::json::parse(
      R"({"body":{"x":1},"headers":{"Authorization":"Bearer s3cr3t","cookie":"sid=s3cr3t",)"
      R"("Proxy-Authorization":"Basic s3cr3t","corvane-jwt":"s3cr3t","X-Cx-Mesh-Token":"s3cr3t",)"
      R"("x-api-key":"s3cr3t","accept":"text/plain"}})"));
  // The headers sit inside a payload that is itself written as text, so the strings searched for
  // below carry backslashes before their quotes.
  const auto line = line_of(r);
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(\"accept\":\"text/plain\")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(\"Authorization\":\"***\")"), std::string::npos) << line;
}

TEST(ExecutionLine, IngestionUrlDropsTrailingSlashes) {
  const std::string expected =
      "http://vl:9481/insert/jsonline?_time_field=_time&_msg_field=_msg&_stream_fields=org_uuid,"
      "environment";
  EXPECT_EQ(ingestion_url("http://vl:9481"), expected);
  EXPECT_EQ(ingestion_url("http://vl:9481///"), expected);
}

// One organization's records take at most a quarter of the budget and of the queue: past either
// its own records are refused while another organization's still go in, and the writer's taking
// them gives the share back.
TEST(CaptureOffer, AnOrganizationHoldsAQuarterOfTheBudgetAndTheQueue) {
  // 32 MiB, so one organization's share is 8 MiB (8,388,608 bytes); with 512 queue places its
  // share there is 128.
  constexpr std::uint64_t kBudget = 32u << 20;
  CaptureRuntime runtime(kBudget, 0, 512);
  auto of = [](const char* org, std::uint64_t bytes) {
    auto r = record(1, "run", bytes);
    r.org_uuid = org;
    return r;
  };
  // Leaves exactly 100 bytes of the share, so the 101 bytes offered next are one too many.
  EXPECT_TRUE(offer_execution_record(runtime, of("org-a", kBudget / 4 - 100)));
  EXPECT_FALSE(offer_execution_record(runtime, of("org-a", 101))) << "past a quarter of the bytes";
  // Starts at 1 because the first record already holds a place: 127 more make 128. They weigh
  // nothing, so it is the places that run out and not the bytes.
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(offer_execution_record(runtime, of("org-a", 0))) << i;
  EXPECT_FALSE(offer_execution_record(runtime, of("org-a", 0))) << "past a quarter of the queue";
  // A record of exactly a quarter is accepted, so the share's limit is inclusive.
  EXPECT_TRUE(offer_execution_record(runtime, of("org-b", kBudget / 4)));
  // Both refusals of org-a land in this counter, including the one caused by its share of the
  // queue and not by bytes.
  EXPECT_EQ(runtime.counters().refused_budget.load(), 2u);
  std::deque<ExecutionRecord> taken;
  runtime.queue().take(taken, 512);
  // Hands back the bytes and the owner's share of the taken records; without it org-a could not
  // offer a full quarter again at the end.
  runtime.release(taken);
  EXPECT_EQ(runtime.inflight_bytes().load(), 0u);
  EXPECT_EQ(runtime.share_held(capture_owner("org-a")), 0u);
  EXPECT_TRUE(offer_execution_record(runtime, of("org-a", kBudget / 4)));
}

TEST(CaptureOffer, BudgetAndQueueBounds) {
  // With bounds this small the quarter share does not show: a single organization fills all four
  // places here.
  CaptureRuntime runtime(1000, 0, 4);
  // Set by hand to stand just under the limit of 1000: 990 + 11 is refused and leaves the count as
  // it was, while 990 + 10 reaches the limit exactly and is accepted.
  runtime.inflight_bytes() = 990;
  EXPECT_FALSE(offer_execution_record(runtime, record(1, "big", 11)));
  EXPECT_EQ(runtime.inflight_bytes().load(), 990u);
  EXPECT_TRUE(offer_execution_record(runtime, record(1, "fits", 10)));
  EXPECT_EQ(runtime.inflight_bytes().load(), 1000u);

  // Clears only the byte count. The record "fits" is still queued, so three more fill the four
  // places.
  runtime.inflight_bytes() = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(offer_execution_record(runtime, record(1, "q", 1)));
  EXPECT_EQ(runtime.queue().size(), 4u);
  EXPECT_FALSE(offer_execution_record(runtime, record(1, "full", 5)));
  EXPECT_EQ(runtime.inflight_bytes().load(), 3u) << "a refused record gives its bytes back";
  runtime.queue().close();
  std::deque<ExecutionRecord> drained;
  // On a closed queue take() returns false while records remain and true once it has handed over
  // the last: two of the four here, then the other two. A reader must therefore use what it was
  // given before acting on the result.
  EXPECT_FALSE(runtime.queue().take(drained, 2));
  EXPECT_TRUE(runtime.queue().take(drained, 10));
  EXPECT_FALSE(offer_execution_record(runtime, record(1, "late", 1)));
  EXPECT_EQ(runtime.counters().refused_budget.load(), 1u);
  // Counts "full" and "late": a closed queue is reported the same way as a full one.
  EXPECT_EQ(runtime.counters().refused_queue.load(), 2u);
}

// Against a budget of 100 and two places, 40 goes in, 70 would make 110 and is refused for bytes,
// 10 goes in, and 5 finds no place. That gives two queued and 70 + 5 = 75 bytes lost.
TEST(CaptureOffer, CounterReportsCarryWhatChangedSinceTheLastOne) {
  CaptureRuntime runtime(100, 0, 2);
  EXPECT_TRUE(offer_execution_record(runtime, record(1, "a", 40)));
  EXPECT_FALSE(offer_execution_record(runtime, record(1, "over", 70)));
  EXPECT_TRUE(offer_execution_record(runtime, record(1, "b", 10)));
  EXPECT_FALSE(offer_execution_record(runtime, record(1, "full", 5)));
  runtime.counters().dropped += 2;  // a flush the store refused

  telemetry::ApiCounter counter;
  // Remembers the values already reported. The same object must be passed to each call, or earlier
  // counts would be added again.
  CaptureCounterReport last;
  const auto total = [&](std::string_view metric, std::string region = "eu") {
    return counter.total({"execution_capture", std::string(metric),
                          {"-", "-", "-", "managed", std::move(region), "writer"}});
  };
  report_capture_counters_once(runtime.counters(), last, counter, "eu");
  EXPECT_EQ(total("queued"), 2u);
  EXPECT_EQ(total("lost_budget"), 1u);
  EXPECT_EQ(total("lost_queue_full"), 1u);
  EXPECT_EQ(total("lost_flush"), 2u);
  EXPECT_EQ(total("lost_bytes"), 75u) << "refused records' sizes; the writer adds the dropped ones";

  // Nothing new: nothing recorded. Then only what changed since.
  report_capture_counters_once(runtime.counters(), last, counter, "eu");
  EXPECT_EQ(counter.counts().size(), 5u);
  EXPECT_EQ(total("queued"), 2u);
  runtime.queue().close();
  EXPECT_FALSE(offer_execution_record(runtime, record(1, "late", 3)));
  report_capture_counters_once(runtime.counters(), last, counter, "eu");
  EXPECT_EQ(total("lost_queue_full"), 2u);
  // The 75 bytes from before plus the 3 of the record offered after closing.
  EXPECT_EQ(total("lost_bytes"), 78u);
  EXPECT_EQ(total("queued"), 2u);
  EXPECT_EQ(counter.counts().size(), 5u) << "a counter that did not move is not recorded";
}

// Describes a finished run before any decision. The limit is checked against the stated
// payload_bytes, not against the tiny bodies, so a test moves a run over the limit by changing
// that number.
CaptureCandidate candidate(bool failed = false, std::string org = "org-1") {
  CaptureCandidate c;
  c.run_uuid = "run";
  c.org_uuid = std::move(org);
  c.config_uuid = "cfg-9";
  c.environment = "production";
  c.interface = "orders";
  c.region = "eu";
  c.duration_ms = 5;
  c.payload_bytes = 100;
  c.input = shared(boost::json::object{{"body", 1}});
  c.output = shared(boost::json::object{{"ok", true}});
  c.http_code = failed ? 500 : 200;
  c.failed = failed;
  return c;
}

const std::optional<config::CaptureSetting> kAll{config::CaptureSetting(config::CaptureMode::All)};
const std::optional<config::CaptureSetting> kErrors{
    config::CaptureSetting(config::CaptureMode::Errors)};

// Gives each test a runtime with a bucket for org-1 only; a candidate of another organization
// finds none. The runtime is held by pointer so that a test can replace it midway.
struct DecisionTest : ::testing::Test {
  std::unique_ptr<CaptureRuntime> runtime = std::make_unique<CaptureRuntime>(1u << 30, 1000);
  void SetUp() override { runtime->ensure_org_buckets({"org-1"}, false, 1000); }
  // Fixes the tenant at 3 and stops the clock at 1000 unless told otherwise, so a test in which
  // time matters passes its own now.
  CaptureOutcome decide(const std::optional<config::CaptureSetting>& setting, CaptureCandidate c,
                        std::uint64_t limit = 1u << 20, std::uint64_t now = 1000) {
    return record_execution_capture(*runtime, 3u, setting, limit, std::move(c), now);
  }
  // Sets the global bucket to a fraction of its capacity; the organization's bucket is untouched.
  void fill(double level) {
    runtime->global_bucket().tokens = static_cast<std::int64_t>(level * kGlobalCapacity);
  }
};

// A missing setting or tenant means the run is not considered at all, whereas an organization
// without a bucket is considered and refused. Neither leaves anything in the queue.
TEST_F(DecisionTest, NothingWithoutSettingTenantOrBucket) {
  EXPECT_EQ(record_execution_capture(*runtime, 3u, std::nullopt, 100, candidate(), 1000),
            CaptureOutcome::NotConsidered);
  EXPECT_EQ(record_execution_capture(*runtime, std::nullopt, kAll, 100, candidate(), 1000),
            CaptureOutcome::NotConsidered);
  EXPECT_EQ(decide(kAll, candidate(false, "org-unknown")), CaptureOutcome::Refused);
  EXPECT_EQ(runtime->queue().size(), 0u);
}

// The lower the global level, the less is kept. At 0.3 a failed run is recorded and a successful
// one refused; at 0.2 a failed run is recorded at sequence 4 but not at 5, and a successful one is
// refused even at 4. At 0.05 a successful run leaves metadata only, and at 0.01 even a failed run
// is refused.
TEST_F(DecisionTest, FillLevelsDecideWhatIsKept) {
  struct Case {
    double fill;
    bool failed;
    std::uint64_t sequence;
    CaptureOutcome expected;
  };
  const Case cases[] = {
      {0.9, false, 1, CaptureOutcome::Recorded},    {0.3, true, 1, CaptureOutcome::Recorded},
      {0.3, false, 1, CaptureOutcome::Refused},     {0.2, true, 4, CaptureOutcome::Recorded},
      {0.2, true, 5, CaptureOutcome::Refused},      {0.2, false, 4, CaptureOutcome::Refused},
      {0.05, false, 1, CaptureOutcome::MetadataOnly}, {0.01, true, 0, CaptureOutcome::Refused},
  };
  for (const auto& c : cases) {
    // A new runtime for each case, because fill() resets only the global bucket and the
    // organization's spent tokens would carry over.
    runtime = std::make_unique<CaptureRuntime>(1u << 30, 1000);
    runtime->ensure_org_buckets({"org-1"}, false, 1000);
    fill(c.fill);
    // Places the decision at a chosen point of the sequence, which settles whether a failed run is
    // kept at level 0.2.
    runtime->decision_counter() = c.sequence;
    EXPECT_EQ(decide(kAll, candidate(c.failed)), c.expected) << c.fill << " " << c.failed;
  }
}

TEST_F(DecisionTest, ErrorsModeSpendsTokensOnSuccessfulRuns) {
  EXPECT_EQ(decide(kErrors, candidate(true)), CaptureOutcome::Recorded);
  // Read after the first capture has been paid for, so the difference below is the cost of the
  // successful run alone.
  const auto before = runtime->global_bucket().tokens.load();
  EXPECT_EQ(decide(kErrors, candidate(false)), CaptureOutcome::Refused);
  EXPECT_EQ(runtime->global_bucket().tokens.load(), before - kCaptureCost);
}

// The clock stands still during the loop, so nothing is refilled and the last five of the 45 are
// not recorded.
TEST_F(DecisionTest, OrganizationBucketRunsOutAtForty) {
  int recorded = 0;
  for (int i = 0; i < 45; ++i) recorded += decide(kAll, candidate()) == CaptureOutcome::Recorded;
  EXPECT_EQ(recorded, 40);
  // Half a second later the organization has ten captures again.
  EXPECT_EQ(decide(kAll, candidate(), 1u << 20, 1500), CaptureOutcome::Recorded);
}

// A window ends by runs or by time. The limit of two lets two runs through and no third. Ten
// minutes is 600,000 ms, and the run at exactly 1000 + 600,000 is already outside.
TEST_F(DecisionTest, WindowsCloseForGood) {
  const std::optional<config::CaptureSetting> two_runs{
      config::CaptureSetting(config::CaptureWindow{config::CaptureMode::All, std::nullopt, 2u})};
  EXPECT_EQ(decide(two_runs, candidate()), CaptureOutcome::Recorded);
  EXPECT_EQ(decide(two_runs, candidate()), CaptureOutcome::Recorded);
  EXPECT_EQ(decide(two_runs, candidate()), CaptureOutcome::NotConsidered);
  const std::optional<config::CaptureSetting> ten_minutes{
      config::CaptureSetting(config::CaptureWindow{config::CaptureMode::All, 10u, std::nullopt})};
  auto other = candidate();
  // Another interface, so that the window just used up for "orders" has no say in this one.
  other.interface = "other";
  EXPECT_EQ(decide(ten_minutes, other, 1u << 20, 1000), CaptureOutcome::Recorded);
  EXPECT_EQ(decide(ten_minutes, other, 1u << 20, 1000 + 600'000), CaptureOutcome::NotConsidered);
  // A clock that steps back to 1001 would be inside the ten minutes again, yet the window stays
  // closed: closing is remembered, not worked out anew from the time.
  EXPECT_EQ(decide(ten_minutes, other, 1u << 20, 1000 + 1), CaptureOutcome::NotConsidered);
}

// The limit is inclusive: 500 of 500 is recorded whole, 501 is truncated. A truncated record is
// still queued, with its input gone and a small marker giving both sizes in place of the output.
TEST_F(DecisionTest, PayloadLimitAndBytesCounted) {
  auto at_limit = candidate();
  at_limit.payload_bytes = 500;
  EXPECT_EQ(decide(kAll, at_limit, 500), CaptureOutcome::Recorded);
  auto over = candidate();
  over.payload_bytes = 501;
  EXPECT_EQ(decide(kAll, over, 500), CaptureOutcome::Truncated);
  std::deque<ExecutionRecord> queued;
  runtime->queue().take(queued, 10);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_FALSE(queued[1].input);
  EXPECT_EQ(*queued[1].output,
            boost::json::parse(R"({"_truncated":true,"_original_bytes":501,"_limit_bytes":500})"));

  // A 10 MiB request body counts against the in-flight budget.
  runtime->inflight_bytes() = 0;
  auto big = candidate();
  // payload_bytes stays at 100, so it is this figure that takes the run past the 1 MiB limit
  // further down.
  big.input_bytes = 10u << 20;
  big.input = shared(boost::json::value(std::string(10u << 20, 'x')));
  EXPECT_EQ(decide(kAll, big, 16u << 20), CaptureOutcome::Recorded);
  EXPECT_GE(runtime->inflight_bytes().load(), 10u << 20);
  // The same input over the limit is cut, and a budget too small refuses it.
  EXPECT_EQ(decide(kAll, big, 1u << 20), CaptureOutcome::Truncated);
  // The limit of 16 MiB lets the payload through, but 10 MiB cannot fit a budget of 1 MiB, so the
  // offer fails and the outcome is WriterFull.
  CaptureRuntime small(1u << 20, 1000);
  small.ensure_org_buckets({"org-1"}, false);
  EXPECT_EQ(record_execution_capture(small, 3u, kAll, 16u << 20, big, 1000),
            CaptureOutcome::WriterFull);
}

// The start is worked out as now minus duration: 1000 - 5000 would fall below zero, and it is held
// at 0 instead of wrapping round to a huge unsigned value. Any replay_blocked_by makes the record
// not replayable.
TEST_F(DecisionTest, RecordCarriesTheRun) {
  auto c = candidate(true);
  c.duration_ms = 5000;
  c.replay_blocked_by = "<unnamed action>";
  EXPECT_EQ(decide(kAll, c, 1u << 20, 1000), CaptureOutcome::Recorded);
  std::deque<ExecutionRecord> queued;
  runtime->queue().take(queued, 1);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].started_at_ms, 0u);
  EXPECT_EQ(queued[0].tenant, 3u);
  EXPECT_FALSE(queued[0].replayable);
  EXPECT_EQ(queued[0].http_code, 500);
}

// A log store on loopback: records every request and answers what the script says.
struct LogStore {
  // Guards script and seen, which the server's handler and the test both use.
  std::mutex mutex;
  std::vector<int> script;  // statuses to answer, in order; 0 closes the connection
  int otherwise = 204;
  std::vector<corvane::testing::SeenRequest> seen;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  FakeServer server{[this](const corvane::testing::SeenRequest& req, corvane::testing::Connection& c) {
    int status = otherwise;
    {
      std::lock_guard lock(mutex);
      seen.push_back(req);
      if (!script.empty()) {
        status = script.front();
        script.erase(script.begin());
      }
    }
    if (status == 0) {
      c.close_after = true;
      return;
    }
    c.reply(status, "");
  }};
  // Returns a copy made under the lock, so the caller can go through it while further requests
  // arrive.
  std::vector<corvane::testing::SeenRequest> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Counts the lines of every request received, whatever the answer was, so a batch sent again is
  // counted again.
  std::size_t lines() {
    std::size_t n = 0;
    for (const auto& r : requests()) n += static_cast<std::size_t>(std::count(r.body.begin(), r.body.end(), '\n'));
    return n;
  }
};

// Short times keep the retries quick. The slash at the end of the URL is deliberate: the writer
// test expects a target with a single leading slash.
CaptureWriterConfig writer_config(const LogStore& store) {
  CaptureWriterConfig config;
  config.url = "http://127.0.0.1:" + std::to_string(store.server.port()) + "/";
  config.flush_interval = std::chrono::milliseconds(200);
  config.first_backoff = std::chrono::milliseconds(20);
  return config;
}

// The writer is started by start() and not by SetUp, so a test can queue records first or use a
// configuration of its own. TearDown waits for the writer to finish while store and runtime still
// exist; it also runs after a test that has already closed the runtime, so closing twice must
// succeed.
struct WriterTest : ::testing::Test {
  LogStore store;
  CaptureRuntime runtime{1u << 30, 0};
  void start() {
    spawn_capture_writer(corvane::testing::test_runtime().io_context().get_executor(),
                         writer_config(store), runtime);
  }
  void TearDown() override { EXPECT_TRUE(runtime.close_and_drain(std::chrono::seconds(10))); }
};

TEST_F(WriterTest, OneRequestPerTenantInArrivalOrder) {
  // Offered before the writer starts, so that one flush finds them all however slow the machine.
  for (auto [tenant, name] : {std::pair{7u, "a"}, {9u, "b"}, {7u, "c"}, {0u, "z"}}) {
    ASSERT_TRUE(offer_execution_record(runtime, record(tenant, name)));
  }
  start();
  // Four records make two requests: "a" and "c" share the one for tenant 7, "b" has its own, and
  // "z" of tenant 0 is never sent.
  ASSERT_TRUE(eventually([&] { return store.requests().size() == 2; }));
  auto requests = store.requests();
  // The order in which the two tenants' requests arrive is not part of what is checked, so they
  // are sorted first.
  std::sort(requests.begin(), requests.end(),
            [](const auto& x, const auto& y) { return x.get("accountid") < y.get("accountid"); });
  EXPECT_EQ(requests[0].get("accountid"), "7");
  EXPECT_EQ(requests[0].get("projectid"), "0");
  EXPECT_EQ(requests[0].get("content-type"), "application/stream+json");
  EXPECT_EQ(requests[0].target,
            "/insert/jsonline?_time_field=_time&_msg_field=_msg&_stream_fields=org_uuid,environment");
  EXPECT_EQ(requests[0].body, line_of(record(7, "a")) + line_of(record(7, "c")));
  EXPECT_EQ(requests[1].body, line_of(record(9, "b")));
  EXPECT_TRUE(eventually([&] { return runtime.inflight_bytes().load() == 0; }));
  // The drop is counted once the record has let go of its bytes.
  EXPECT_TRUE(eventually([&] { return runtime.counters().dropped.load() == 1u; }))
      << "tenant 0 is dropped";
}

TEST_F(WriterTest, RetriesServerErrorsAndDropsRejections) {
  corvane::testing::LogLines::get().clear();
  // Read in order by three batches: the three 503 use up the first one's attempts, 404 ends the
  // second at once, and the third meets two closed connections before its 204. That makes 3, then
  // 4, then 7 requests.
  store.script = {503, 503, 503, 404, 0, 0, 204};
  start();
  ASSERT_TRUE(offer_execution_record(runtime, record(5, "first")));
  // Waiting for each outcome before the next offer keeps the records in separate batches, so the
  // script stays in step.
  ASSERT_TRUE(eventually([&] { return runtime.counters().dropped.load() == 1; }));
  EXPECT_EQ(store.requests().size(), 3u);
  EXPECT_EQ(corvane::testing::LogLines::get()
                .events("execution capture batch dropped after 3 attempts")
                .size(),
            1u);
  EXPECT_EQ(corvane::testing::LogLines::get()
                .events("execution capture flush failed (503 Service Unavailable), attempt 2")
                .size(),
            1u);

  ASSERT_TRUE(offer_execution_record(runtime, record(5, "second")));
  ASSERT_TRUE(eventually([&] { return runtime.counters().dropped.load() == 2; }));
  EXPECT_EQ(store.requests().size(), 4u) << "a 4xx is not retried";

  ASSERT_TRUE(offer_execution_record(runtime, record(5, "third")));
  ASSERT_TRUE(eventually([&] { return runtime.counters().delivered.load() == 1; }));
  EXPECT_EQ(store.requests().size(), 7u) << "two dropped connections, then 204";
}

TEST_F(WriterTest, FullBatchGoesAtOnceAndCloseDeliversEverything) {
  CaptureWriterConfig config = writer_config(store);
  // Longer than the waits below, so a delivery seen here cannot come from the timer.
  config.flush_interval = std::chrono::seconds(30);
  spawn_capture_writer(corvane::testing::test_runtime().io_context().get_executor(), config,
                       runtime);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(offer_execution_record(runtime, record(4, "x")));
  // 500 records are a full batch and leave at once, in a single request.
  ASSERT_TRUE(eventually([&] { return store.lines() == 500; }, std::chrono::seconds(5)));
  EXPECT_EQ(store.requests().size(), 1u);
  // Too few for a full batch, so they stay held until the close.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(offer_execution_record(runtime, record(4, "y")));
  // Closing flushes what is held without waiting for the 30-second timer.
  EXPECT_TRUE(runtime.close_and_drain(std::chrono::seconds(5)));
  EXPECT_EQ(store.lines(), 600u);
  EXPECT_EQ(runtime.counters().delivered.load(), 600u);
  EXPECT_FALSE(offer_execution_record(runtime, record(4, "after")));
}

// An unset variable gives the default and one holding only blanks gives no URL at all, while a
// real value is kept exactly, surrounding spaces included.
TEST(CaptureSettings, UrlAndBudget) {
  ::unsetenv("CORVANE__EXECUTIONS_VL_URL");
  EXPECT_EQ(executions_url_setting(), std::string(kDefaultExecutionsUrl));
  ::setenv("CORVANE__EXECUTIONS_VL_URL", " \t ", 1);
  EXPECT_EQ(executions_url_setting(), std::nullopt);
  ::setenv("CORVANE__EXECUTIONS_VL_URL", " http://vl ", 1);
  EXPECT_EQ(executions_url_setting(), std::string(" http://vl "));
  ::unsetenv("CORVANE__EXECUTIONS_VL_URL");
  // A leading plus and a plain 0 are accepted. Exponents, a minus, a leading space, empty text and
  // 2^64, one more than 64 bits can hold, fall back to the default.
  const std::pair<const char*, std::uint64_t> budgets[] = {
      {"+1000", 1000},     {"0", 0},  {"1e6", kDefaultMaxInflightBytes}, {"-5", kDefaultMaxInflightBytes},
      {" 100", kDefaultMaxInflightBytes}, {"", kDefaultMaxInflightBytes},
      {"18446744073709551616", kDefaultMaxInflightBytes}};
  for (const auto& [text, expected] : budgets) {
    ::setenv("CORVANE__EXECUTIONS_MAX_INFLIGHT_BYTES", text, 1);
    EXPECT_EQ(max_inflight_setting(), expected) << text;
  }
  ::unsetenv("CORVANE__EXECUTIONS_MAX_INFLIGHT_BYTES");
}

}  // namespace
}  // namespace corvane::managed_mode
