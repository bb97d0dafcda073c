/*
 * Drains the upload queue into S3. The service loop receives a message, takes a permit and spawns
 * a task that uploads or deletes and then logs the outcome, so a failed S3 request does not stop
 * the loop. Client, bucket and parallel limit are settled once, from the sealed configuration and
 * the environment; without them the loop never starts. The tasks share one const S3Uploader and
 * only read it.
 */
#include "object_storage/s3_uploader.hpp"

#include <ctime>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "core/env_settings.hpp"
#include "core/log.hpp"

namespace corvane::object_storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane_utils::s3uploader";
// The initialisation failure is the managed scheduler's event.
constexpr std::string_view kSchedulerTarget = "corvane_scheduler::managed";

}  // namespace

// run_date goes in as given, so "2025/01/31" adds three path levels between the organization and
// the configuration. The same five values give the same key, and a repeated upload then addresses
// the same object.
std::string run_result_object_key(const Uuid& organization, std::string_view run_date,
                                  const Uuid& config, const Uuid& job, const Uuid& run) {
  return "job-results/" + to_string(organization) + "/" + std::string(run_date) + "/" +
         to_string(config) + "/" + to_string(job) + "/" + to_string(run) + ".json";
}

std::string run_date_text(std::chrono::system_clock::time_point scheduled_at) {
  // The date is taken in UTC, so the key does not depend on the node's time zone. gmtime_r fills
  // the local tm instead of a buffer shared between threads.
  const std::time_t t = std::chrono::system_clock::to_time_t(scheduled_at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &tm);
  return text;
}

std::expected<std::shared_ptr<const S3Uploader>, std::string> init_s3_uploader(
    const core::DecryptedConfig* sealed) {
  if (sealed == nullptr) {
    return std::unexpected(std::string(
        "no sealed service configuration: the S3 uploader reads s3_endpoint, s3_access_key_id, "
        "s3_secret_access_key and s3_bucket_scheduler from the bundle named by __CX_DEC_CFG"));
  }
  // The order of the names is a contract with the code below, which picks the values by index: 0
  // endpoint, 1 key id, 2 secret, 3 bucket.
  std::string members[4];
  constexpr const char* kNames[4] = {"s3_endpoint", "s3_access_key_id", "s3_secret_access_key",
                                     "s3_bucket_scheduler"};
  {
    // Held only while the values are copied out; the uploader keeps no reference into the sealed
    // document. The early return releases it too.
    std::shared_lock lock(sealed->lock);
    const auto* object = sealed->value.if_object();
    for (int i = 0; i < 4; ++i) {
      // A document that is not an object is reported as lacking the first name.
      const auto* member = object ? object->if_contains(kNames[i]) : nullptr;
      if (!member || !member->is_string()) {
        return std::unexpected("the sealed service configuration has no text member " +
                               std::string(kNames[i]));
      }
      members[i] = std::string(member->get_string());
    }
  }
  auto uploader = std::make_shared<S3Uploader>(S3Uploader{
      // The node's own store of its run results: the node's connection.
      static_s3_client(std::move(members[0]), "auto", std::move(members[1]),
                       std::move(members[2]), core::Reach::Node),
      std::move(members[3]), env::env_usize("CORVANE__S3_MAX_PARALLEL_UPLOADS", 10)});
  return uploader;
}

// The uploader is held by reference across the wait, so the caller must keep it alive;
// handle_upload_message does so with its shared pointer.
asio::awaitable<std::expected<void, S3Error>> upload_result(const S3Uploader& uploader,
                                                            std::string key, std::string body) {
  PutObjectRequest put;
  put.bucket = uploader.bucket;
  put.key = std::move(key);
  put.body = std::move(body);
  put.content_type = "application/json";
  auto op = uploader.client.put_object(std::move(put));
  co_return co_await std::move(op);
}

// Sends the batches one after another and stops at the first failure: earlier batches stay
// deleted, later ones are not tried. An empty list sends nothing and succeeds.
asio::awaitable<std::expected<void, S3Error>> delete_result_objects(const S3Uploader& uploader,
                                                                    std::vector<std::string> keys) {
  for (std::size_t at = 0; at < keys.size(); at += kDeleteBatch) {
    const auto end = std::min(keys.size(), at + kDeleteBatch);
    // Moving the strings out leaves the vector's size as it was, so the loop's bounds still hold.
    // The last batch may be shorter.
    std::vector<std::string> batch(std::make_move_iterator(keys.begin() + at),
                                   std::make_move_iterator(keys.begin() + end));
    auto op = uploader.client.delete_objects(uploader.bucket, std::move(batch));
    auto deleted = co_await std::move(op);
    if (!deleted) co_return deleted;
  }
  co_return std::expected<void, S3Error>{};
}

// Takes its arguments by value because it runs detached: the frame that spawned it moves on to the
// next message, or ends, while this one waits on S3. Failures are logged here, since nobody awaits
// the result.
asio::awaitable<void> handle_upload_message(std::shared_ptr<const S3Uploader> uploader,
                                            S3UploadMessage message,
                                            core::SemaphorePermit permit) {
  if (auto* upload = std::get_if<S3Upload>(&message)) {
    const std::string run = to_string(upload->run_uuid);
    CORVANE_TRACE(kTarget, "uploading result", {"key", upload->key}, {"run_uuid", run});
    // The key is copied because the log events after the upload still name it; the body is not
    // needed again and is moved.
    auto op = upload_result(*uploader, upload->key, std::move(upload->body));
    auto stored = co_await std::move(op);
    if (stored) {
      CORVANE_TRACE(kTarget, "result uploaded successfully", {"key", upload->key},
                    {"run_uuid", run});
    } else {
      CORVANE_ERROR(kTarget, "failed to upload result", {"key", upload->key}, {"run_uuid", run},
                    {"error", stored.error().description()});
    }
  } else {
    auto& deletion = std::get<S3Delete>(message);
    // Read before the keys are moved away, as the log events below need the number.
    const std::uint64_t count = deletion.keys.size();
    auto op = delete_result_objects(*uploader, std::move(deletion.keys));
    auto deleted = co_await std::move(op);
    if (deleted) {
      CORVANE_DEBUG(kTarget, "pruned run-result objects deleted", {"count", count});
    } else {
      CORVANE_ERROR(kTarget, "failed to delete pruned run-result objects", {"count", count},
                    {"error", deleted.error().description()});
    }
  }
  // Frees the place only after the work and its logging are done, which lets the service loop
  // start another message.
  permit.release();
}

asio::awaitable<void> run_s3_uploader(S3UploadReceiver receiver) {
  auto op = run_s3_uploader(std::move(receiver), init_s3_uploader());
  co_await std::move(op);
}

asio::awaitable<void> run_s3_uploader(
    S3UploadReceiver receiver,
    std::expected<std::shared_ptr<const S3Uploader>, std::string> uploader) {
  if (!uploader) {
    CORVANE_ERROR(kSchedulerTarget, "failed to initialize S3 uploader",
                  {"error", uploader.error()});
    co_return;  // the receiver goes with this frame: the queue closes
  }
  const auto shared = std::move(*uploader);
  CORVANE_INFO(kTarget, "S3 uploader service started",
               {"max_parallel_uploads", shared->max_parallel_uploads});
  // Bounds the tasks running at once. With 10 permits, an eleventh message is taken from the queue
  // but waits until a task has finished.
  core::AsyncSemaphore permits(static_cast<std::size_t>(shared->max_parallel_uploads));
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next_op = receiver.receive();
    auto next = co_await std::move(next_op);
    // No message means that the senders are gone and the queue is drained, so the service ends.
    if (!next) break;
    // While every permit is taken this message waits here and the queue fills behind it.
    auto acquire_op = permits.acquire();
    auto permit = co_await std::move(acquire_op);
    if (!permit) break;
    auto task = handle_upload_message(shared, std::move(*next), std::move(*permit));
    // The permit travels with the task. Tasks overlap, so messages start in queue order but may
    // finish in another.
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
  CORVANE_WARN(kTarget, "uploader service stopped");
}

}  // namespace corvane::object_storage
