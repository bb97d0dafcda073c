/*
 * Exercises the S3 uploader from its object keys and settings up to the running service, against a
 * loopback server and, in one test, an S3 peer. Messages enter through the queue's sender, the
 * service or handle_upload_message turns them into requests, and the tests judge the result by the
 * requests the server saw and by log events. run() blocks the test thread until a coroutine ends,
 * while a service is spawned detached and watched with eventually(). The captured log is shared by
 * the whole process and only grows, so field checks read the last matching event, and logs() must
 * be called before the work whose events matter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/logger.hpp"
#include "object_storage/s3_uploader.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace corvane;
using namespace corvane::object_storage;
using namespace corvane::object_storage::testing;
using corvane::testing::Connection;
using corvane::testing::FakeServer;
using corvane::testing::SeenRequest;
namespace bj = boost::json;

// Every log line of the process, captured from the first call on.
struct Lines {
  // Guards lines: the logger's sink appends from whichever thread logs, while a test reads.
  std::mutex mutex;
  std::vector<std::string> lines;

  // The fields of the events with this message, in order.
  std::vector<bj::object> events(std::string_view message) {
    std::lock_guard lock(mutex);
    std::vector<bj::object> out;
    for (const auto& l : lines) {
      // A captured line has to be a JSON object with an object under "fields"; anything else
      // throws here and fails the calling test.
      auto line = bj::parse(l).as_object();
      auto& fields = line.at("fields").as_object();
      if (fields.contains("message") && fields.at("message").as_string() == message) {
        // Level and target stand beside "fields" in the line; copying them in lets a test check
        // everything on one object.
        fields["level"] = line.at("level");
        fields["target"] = line.at("target");
        out.push_back(fields);
      }
    }
    return out;
  }
};

// Installs the capturing logger on the first call and returns the same store afterwards. The store
// is never freed, because the sink keeps a bare pointer to it and the runtime's threads may log
// until the process ends. The filter is Trace since one test expects a TRACE event.
Lines& logs() {
  static Lines* lines = [] {
    auto* l = new Lines;
    log::install_global_logger(std::make_unique<log::Logger>(
        log::Filter::of_level(log::LevelFilter::Trace), [l](std::string_view line) {
          std::lock_guard lock(l->mutex);
          l->lines.emplace_back(line);
        }));
    return l;
  }();
  return *lines;
}

// Polls up to 500 times, 10 ms apart, so it gives up after about 5 seconds, with one last check at
// the end. The predicate may run many times but not again once it has returned true, so a
// predicate with a side effect, such as a successful try_send, takes effect once.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::shared_ptr<const S3Uploader> uploader_at(const std::string& endpoint, std::string bucket,
                                              std::uint64_t parallel = 10) {
  return std::make_shared<S3Uploader>(
      S3Uploader{static_s3_client(endpoint, "auto", "S3RVER", "S3RVER"), std::move(bucket),
                 parallel});
}

// Builds n distinct keys by index: keys(2) gives job-results/x/0.json and job-results/x/1.json,
// and keys(0) is empty.
std::vector<std::string> keys(std::size_t n, const std::string& prefix = "job-results/x/") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + ".json");
  return out;
}

// Counts the keys named in a delete request by their opening tags. The closing bracket is part of
// the search text, so a longer tag name that starts the same way is not counted.
std::size_t object_count(const std::string& body) {
  std::size_t n = 0;
  for (auto at = body.find("<Object>"); at != std::string::npos; at = body.find("<Object>", at + 1))
    ++n;
  return n;
}

TEST(S3Uploader, KeysCarryTheUtcDateOfTheRun) {
  // The process's time zone does not move the date.
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  using namespace std::chrono;
  // 23:30 UTC on 31 January is already 1 February in the zone set above, which is 14 hours ahead,
  // so a conversion through local time would give 2024/02/01.
  const auto scheduled = sys_days{year{2024} / 1 / 31} + 23h + 30min;
  EXPECT_EQ(run_date_text(scheduled), "2024/01/31");
  ::unsetenv("TZ");
  ::tzset();
  // Upper-case digits on purpose: the key below must carry this id in lower case.
  const auto org = parse_uuid("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B").value();
  const auto cfg = parse_uuid("11111111-2222-4333-8444-555555555555").value();
  const auto job = parse_uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();
  const auto run_id = parse_uuid("00000000-0000-4000-8000-000000000001").value();
  EXPECT_EQ(run_result_object_key(org, run_date_text(scheduled), cfg, job, run_id),
            "job-results/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/2024/01/31/"
            "11111111-2222-4333-8444-555555555555/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/"
            "00000000-0000-4000-8000-000000000001.json");
}

TEST(S3Uploader, InitReadsTheSealedConfigurationAndTheParallelLimit) {
  core::DecryptedConfig sealed;
  sealed.value = bj::parse(R"({"s3_endpoint":"http://127.0.0.1:9","s3_access_key_id":"id",
                               "s3_secret_access_key":"secret","s3_bucket_scheduler":"runs"})");
  // A null value unsets the variable. A whole decimal number with an optional plus sign is taken;
  // a minus sign, a leading blank, trailing text or an empty value falls back to 10 without
  // failing the initialisation.
  const struct {
    const char* value;
    std::uint64_t parallel;
  } limits[] = {{nullptr, 10}, {"+4", 4}, {"-4", 10}, {" 4", 10}, {"4x", 10}, {"", 10}, {"12", 12}};
  for (const auto& l : limits) {
    if (l.value) ::setenv("CORVANE__S3_MAX_PARALLEL_UPLOADS", l.value, 1);
    else ::unsetenv("CORVANE__S3_MAX_PARALLEL_UPLOADS");
    auto made = init_s3_uploader(&sealed);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->max_parallel_uploads, l.parallel) << (l.value ? l.value : "unset");
    EXPECT_EQ((*made)->bucket, "runs");
    EXPECT_EQ((*made)->client.settings().region, "auto");
    EXPECT_EQ((*made)->client.settings().endpoint_url, "http://127.0.0.1:9");
    EXPECT_EQ((*made)->client.settings().provider_name, "cxcreds");
  }
  ::unsetenv("CORVANE__S3_MAX_PARALLEL_UPLOADS");

  EXPECT_FALSE(init_s3_uploader(nullptr));
  // A member of the wrong type is reported just like an absent one.
  sealed.value.as_object()["s3_access_key_id"] = 5;
  EXPECT_EQ(init_s3_uploader(&sealed).error(),
            "the sealed service configuration has no text member s3_access_key_id");
  sealed.value.as_object().erase("s3_bucket_scheduler");
  // Makes the key id valid again, so that the erased bucket is the only member left to report.
  sealed.value.as_object()["s3_access_key_id"] = "id";
  EXPECT_EQ(init_s3_uploader(&sealed).error(),
            "the sealed service configuration has no text member s3_bucket_scheduler");
}

TEST(S3Uploader, StoresResultDocumentsAndDeletesThemAgainstTheS3Peer) {
  // Can leave the test from here: without a peer it skips, or fails when the services are
  // required.
  REQUIRE_S3_PEER(peer);
  logs();
  const auto uploader = uploader_at(peer.endpoint, peer.bucket);
  const std::string key = run_result_object_key(new_uuid_v4(), "2024/02/29", new_uuid_v4(),
                                                new_uuid_v4(), new_uuid_v4());
  auto [sender, receiver] = make_s3_upload_queue(8);
  const auto run_id = new_uuid_v4();
  // Sent before the service exists; the queue keeps the message until the receiver is read.
  ASSERT_TRUE(sender.try_send(S3Upload{key, R"({"data":{"ok":true}})", run_id}));
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The coroutine takes all it needs as parameters, which are kept in its own frame. Captures
  // would live in the lambda object, which may be gone when the coroutine resumes.
  auto service = [](S3UploadReceiver r, std::shared_ptr<const S3Uploader> u,
                    std::shared_ptr<std::atomic<bool>> d) -> boost::asio::awaitable<void> {
    co_await run_s3_uploader(std::move(r), u);
    *d = true;
  };
  boost::asio::co_spawn(runtime().io_context(), service(std::move(receiver), uploader, done),
                        boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return !logs().events("result uploaded successfully").empty(); }));
  const auto got = http_get(peer.object_url(key));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"data":{"ok":true}})");
  std::string content_type;
  for (const auto& [name, value] : got.headers)
    if (name == "content-type" || name == "Content-Type") content_type = value;
  EXPECT_EQ(content_type, "application/json");

  // 2,500 keys, the stored one among them: three requests, and the object is gone.
  auto many = keys(2500);
  // Index 1700 falls in the second batch of 1000, so the 404 below also shows that deletion goes
  // on past the first request.
  many[1700] = key;
  ASSERT_TRUE(sender.try_send(S3Delete{many}));
  ASSERT_TRUE(eventually([&] { return !logs().events("pruned run-result objects deleted").empty(); }));
  // The count is of the keys asked for, not of objects that existed: this test stored just one of
  // the 2500.
  EXPECT_EQ(logs().events("pruned run-result objects deleted").back().at("count"), 2500);
  EXPECT_EQ(http_get(peer.object_url(key)).status, 404);

  const auto started = logs().events("S3 uploader service started");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.back().at("max_parallel_uploads"), 10);
  EXPECT_EQ(started.back().at("target"), "corvane_utils::s3uploader");
  const auto uploading = logs().events("uploading result");
  ASSERT_FALSE(uploading.empty());
  EXPECT_EQ(uploading.back().at("run_uuid").as_string(), to_string(run_id));
  EXPECT_EQ(uploading.back().at("level"), "TRACE");

  // The last sender gone and the queue drained: the service stops.
  { auto gone = std::move(sender); }
  // The flag is set after run_s3_uploader has returned, so the stop event is already in the log
  // when the next line looks for it.
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_FALSE(logs().events("uploader service stopped").empty());
}

TEST(S3Uploader, DeletesInBatchesAndStopsAtTheFirstFailure) {
  logs();
  // Number of the request to refuse, counted from 1 over all requests to this store rather than
  // per deletion; 0 refuses none.
  std::atomic<int> fail_at{0};
  FakeServer store([&](const SeenRequest& r, Connection& c) {
    static std::atomic<int> seen{0};
    const int n = ++seen;
    if (fail_at && n == fail_at) {
      return c.reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    }
    // Any target other than the bucket's delete call gets a 404, so a wrongly addressed request
    // makes the deletion fail.
    c.reply(r.target == "/runs?delete" ? 200 : 404, "<DeleteResult/>");
  });
  const auto uploader = uploader_at(store.url(""), "runs");
  const struct {
    std::size_t keys;
    std::vector<std::size_t> batches;
  } cases[] = {{0, {}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
  // Requests seen before the current step. The store's list keeps growing, so each step looks only
  // at what lies beyond this mark.
  std::size_t before = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(run(delete_result_objects(*uploader, keys(c.keys))));
    const auto seen = store.requests();
    // Has to stop the test on a mismatch, because the loop below indexes the new requests by
    // batch.
    ASSERT_EQ(seen.size() - before, c.batches.size()) << c.keys;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      const auto& r = seen[before + i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/runs?delete");
      EXPECT_EQ(object_count(r.body), c.batches[i]);
      EXPECT_FALSE(r.get("content-md5").empty());
      EXPECT_EQ(r.body.find("<Quiet>"), std::string::npos);
    }
    before = seen.size();
  }

  // The second batch of 2,500 fails: the third is not sent, the event counts every key.
  fail_at = static_cast<int>(before) + 2;
  const auto failing = run(delete_result_objects(*uploader, keys(2500)));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "service error");
  // Exactly two also shows that the refused batch was not sent again.
  EXPECT_EQ(store.requests().size() - before, 2u);
  before = store.requests().size();
  fail_at = static_cast<int>(before) + 2;
  // A single permit makes its return visible: handle_upload_message takes it over by move and has
  // to give it back on failure too.
  core::AsyncSemaphore one(1);
  auto permit = run(one.acquire());
  ASSERT_TRUE(permit);
  run(handle_upload_message(uploader, S3Delete{keys(2500)}, std::move(*permit)));
  EXPECT_EQ(one.available(), 1u);  // the permit came back
  const auto failed = logs().events("failed to delete pruned run-result objects");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().at("count"), 2500);
  EXPECT_EQ(failed.back().at("level"), "ERROR");
  // The event carries status, code and message, while the error's own text above is just the short
  // form.
  EXPECT_EQ(failed.back().at("error"), "service error: status 403, AccessDenied: no");

  // An empty deletion sends nothing and reports a count of 0.
  before = store.requests().size();
  auto permit2 = run(one.acquire());
  run(handle_upload_message(uploader, S3Delete{}, std::move(*permit2)));
  EXPECT_EQ(store.requests().size(), before);
  EXPECT_EQ(logs().events("pruned run-result objects deleted").back().at("count"), 0);
}

TEST(S3Uploader, OnePermitHoldsBackTheQueue) {
  logs();
  // Declared before the server, hence destroyed after it, since its handler refers to these three.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  FakeServer slow([&](const SeenRequest&, Connection& c) {
    std::unique_lock lock(mutex);
    // The flag stays true once set, so requests arriving after the opening are answered at once.
    cv.wait(lock, [&] { return open; });
    c.reply(200, "");
  });
  auto [sender, receiver] = make_s3_upload_queue(1);
  auto upload = [](int i) {
    return S3Upload{"job-results/held/" + std::to_string(i) + ".json", "{}", new_uuid_v4()};
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto service = [](S3UploadReceiver r, std::shared_ptr<const S3Uploader> u,
                    std::shared_ptr<std::atomic<bool>> d) -> boost::asio::awaitable<void> {
    co_await run_s3_uploader(std::move(r), u);
    *d = true;
  };
  boost::asio::co_spawn(runtime().io_context(),
                        service(std::move(receiver), uploader_at(slow.url(""), "runs", 1), done),
                        boost::asio::detached);
  ASSERT_TRUE(sender.try_send(upload(1)));
  // Once the server has seen the first upload, that upload holds the only permit and its place in
  // the queue is free.
  ASSERT_TRUE(eventually([&] { return slow.requests().size() == 1; }));
  // The loop takes the second message and holds it, waiting for the permit...
  ASSERT_TRUE(sender.try_send(upload(2)));
  // ...so the third one fits the queue once the second has left it, and the fourth does not.
  ASSERT_TRUE(eventually([&] { return sender.try_send(upload(3)).has_value(); }));
  // Now one upload is in flight, one is held by the loop and one fills the single place.
  EXPECT_EQ(sender.try_send(upload(4)).error(), SendError::Full);
  EXPECT_EQ(slow.requests().size(), 1u);
  {
    // Changing the flag under the mutex keeps the handler from testing it, missing the
    // notification and then sleeping on.
    std::lock_guard lock(mutex);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return slow.requests().size() == 3; }));
  { auto gone = std::move(sender); }
  ASSERT_TRUE(eventually([&] { return done->load(); }));
}

// An organization's messages take at most a quarter of the places (at least one); another
// organization's still fit, the node's may take every place, and a place received is free again.
TEST(S3UploadQueue, EachOrganizationHasAQuarterOfThePlaces) {
  // A quarter rounded down, but not below one: 8 gives 2, while 3 would give 0 and is raised to 1.
  const struct {
    std::size_t capacity, share;
  } shares[] = {{256, 64}, {8, 2}, {3, 1}, {1, 1}};
  for (const auto& c : shares) EXPECT_EQ(s3_queue_owner_share(c.capacity), c.share) << c.capacity;

  auto [sender, receiver] = make_s3_upload_queue(8);
  const auto a = Owner::organization(new_uuid_v4());
  const auto b = Owner::organization(new_uuid_v4());
  auto message = [] { return S3Delete{{"job-results/x.json"}}; };
  ASSERT_TRUE(sender.try_send(a, message()));
  ASSERT_TRUE(sender.try_send(a, message()));
  // Refused by the share of 2, although six of the eight places are still free.
  EXPECT_EQ(sender.try_send(a, message()).error(), SendError::Full);
  EXPECT_TRUE(sender.try_send(b, message()));
  // Takes the oldest message, which is one of A's.
  ASSERT_TRUE(run(receiver.receive()).has_value());
  EXPECT_TRUE(sender.try_send(a, message())) << "the place A's message left is A's again";
  // Two of A's and one of B's are queued here, so five more fill all eight places, well beyond an
  // organization's share.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sender.try_send(message())) << "the node's " << i;
  EXPECT_EQ(sender.try_send(message()).error(), SendError::Full) << "every place taken";
}

TEST(S3Uploader, AFailedInitialisationClosesTheQueue) {
  logs();
  auto [sender, receiver] = make_s3_upload_queue(4);
  // Returns instead of serving. The receiver was moved in and ends with the call, which is why the
  // sender then reports Closed rather than Full.
  run(run_s3_uploader(std::move(receiver),
                      std::unexpected(std::string("no sealed service configuration"))));
  const auto failed = logs().events("failed to initialize S3 uploader");
  ASSERT_FALSE(failed.empty());
  // This event has another target than the events of a running service.
  EXPECT_EQ(failed.back().at("target"), "corvane_scheduler::managed");
  EXPECT_EQ(failed.back().at("error"), "no sealed service configuration");
  EXPECT_EQ(sender.try_send(S3Delete{}).error(), SendError::Closed);
}

}  // namespace
