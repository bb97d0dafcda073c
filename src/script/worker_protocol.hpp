#pragma once
// The conversation with one script runtime worker: one request line of compact JSON in, a greeting
// line and an answer line out. Starting the worker, the overall deadline and killing it belong to
// the code action.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace corvane::script {

struct ScriptRequest {
  std::string source;
  bool each_item = false;
  std::uint64_t timeout_ms = 0;
  std::uint64_t memory_bytes = 0;
  boost::json::value items;
  boost::json::value actions;
  boost::json::value meta;
};

// The request as one line of compact JSON followed by a line feed.
std::string encode_request(const ScriptRequest& request);

// The longest greeting and answer lines read from a worker; past them the line counts as
// unreadable.
inline constexpr std::size_t kGreetingLineCap = 64 * 1024;
inline constexpr std::size_t kAnswerLineCap = 256 * 1024 * 1024;

// The greeting: nothing when it is a `Hello` for JavaScript, else the failure text.
std::expected<void, std::string> check_greeting(std::string_view line);

// The answer's value, its error text, or the failure text.
std::expected<boost::json::value, std::string> read_answer(std::string_view line);

// Writes the request to `input` (then closes it) and reads the greeting and the answer from
// `output`. Takes ownership of both descriptors.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> exchange_with_worker(
    int input, int output, std::string request_line);

}  // namespace corvane::script
