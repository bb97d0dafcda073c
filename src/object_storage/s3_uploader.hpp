#pragma once
// The background S3 uploader of managed job runs: it takes `S3UploadMessage`s off the upload
// queue and stores run-result documents, or deletes the objects of pruned runs, several at a
// time, in the bucket named by the sealed service configuration.
//
// Entry point for the managed worker service: make the queue with
// `make_s3_upload_queue(s3_queue_depth_from_env())`, spawn `run_s3_uploader(std::move(receiver))`
// detached on the runtime, and hand copies of the sender to the job executions, which call
// `try_send` (never waiting) and log and drop what it refuses. The uploader ends when every sender
// is gone and the queue is drained; it retries nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_semaphore.hpp"
#include "core/sealed_config.hpp"
#include "core/uuid.hpp"
#include "object_storage/s3_client.hpp"
#include "object_storage/s3_upload_queue.hpp"

namespace corvane::object_storage {

// DeleteObjects takes at most this many keys.
inline constexpr std::size_t kDeleteBatch = 1000;

struct S3Uploader {
  S3Client client;
  std::string bucket;
  std::uint64_t max_parallel_uploads = 10;
};

// "job-results/{org}/{date}/{config}/{job}/{run}.json"; the date is "%Y/%m/%d".
std::string run_result_object_key(const Uuid& organization, std::string_view run_date,
                                  const Uuid& config, const Uuid& job, const Uuid& run);

// The UTC date of a run's scheduled time as the key writes it: "2024/01/31".
std::string run_date_text(std::chrono::system_clock::time_point scheduled_at);

// Reads `s3_endpoint`, `s3_access_key_id`, `s3_secret_access_key` and `s3_bucket_scheduler` from
// the sealed service configuration (region "auto") and CORVANE__S3_MAX_PARALLEL_UPLOADS (default
// 10). Fails naming the missing member, or when the process has no sealed configuration.
std::expected<std::shared_ptr<const S3Uploader>, std::string> init_s3_uploader(
    const core::DecryptedConfig* sealed = core::decrypted_config());

// The service loop over the process's sealed configuration.
boost::asio::awaitable<void> run_s3_uploader(S3UploadReceiver receiver);
// The same over an uploader already made (or the failure to make one).
boost::asio::awaitable<void> run_s3_uploader(
    S3UploadReceiver receiver,
    std::expected<std::shared_ptr<const S3Uploader>, std::string> uploader);

// One message: its requests and its log events. The permit is given back when it ends.
boost::asio::awaitable<void> handle_upload_message(std::shared_ptr<const S3Uploader> uploader,
                                                   S3UploadMessage message,
                                                   core::SemaphorePermit permit);

// One PutObject with the content type "application/json".
boost::asio::awaitable<std::expected<void, S3Error>> upload_result(const S3Uploader& uploader,
                                                                   std::string key,
                                                                   std::string body);

// DeleteObjects in batches of 1000 keys, in order; the first failure stops the rest. An empty
// list sends nothing.
boost::asio::awaitable<std::expected<void, S3Error>> delete_result_objects(
    const S3Uploader& uploader, std::vector<std::string> keys);

}  // namespace corvane::object_storage
