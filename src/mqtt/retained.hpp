#pragma once
// Retained messages kept in the control-plane database (`cx_mqtt_retained`), so they survive a
// restart: every retained client publish is written there, and at start-up the stored ones are
// published again into the fresh broker through the internal publisher. Without a control-plane
// pool every operation returns at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::mqtt {

boost::asio::awaitable<void> ensure_retained_table();
boost::asio::awaitable<void> replay_retained_messages();
// An empty payload deletes the stored message.
boost::asio::awaitable<std::expected<void, std::string>> persist_retained(
    std::string organization, std::string topic, std::string payload, std::uint8_t qos);
// The proxy's hook: persist_retained in a task of its own, a failure logged.
void spawn_persist_retained(boost::asio::any_io_executor executor, std::string organization, std::string topic, std::string payload,
                            std::uint8_t qos);
// Waits until the writes spawned so far have finished, `bound` at the most (the wind-down).
boost::asio::awaitable<void> finish_retained_writes(std::chrono::milliseconds bound);

}  // namespace corvane::mqtt
