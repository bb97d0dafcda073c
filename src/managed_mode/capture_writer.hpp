#pragma once
// The capture writer task and its sending step (see capture.hpp for the queue it drains).

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "managed_mode/capture.hpp"

namespace corvane::managed_mode {

// Drains the runtime's queue until it is closed and empty, then says so to the runtime. Runs on a
// strand: the queue's wake-up is posted to the writer's executor.
boost::asio::awaitable<void> run_capture_writer(CaptureWriterConfig config, CaptureRuntime& runtime);

// co_spawns the writer on a new strand of `executor`.
void spawn_capture_writer(const boost::asio::any_io_executor& executor, CaptureWriterConfig config,
                          CaptureRuntime& runtime);

// One tenant's body: true when the log store took it.
boost::asio::awaitable<bool> send_tenant_batch(const CaptureWriterConfig& config,
                                               const std::string& url, std::uint32_t tenant,
                                               std::string body);

}  // namespace corvane::managed_mode
