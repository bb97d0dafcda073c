#pragma once
// The JSON log events a process under test wrote to its standard error.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace corvane::testing {

// The JSON log lines of a process's standard error.
inline std::vector<boost::json::object> log_events(const std::string& err) {
  std::vector<boost::json::object> events;
  std::size_t start = 0;
  while (start < err.size()) {
    auto end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    boost::system::error_code ec;
    auto line = boost::json::parse(std::string_view(err).substr(start, end - start), ec);
    if (!ec && line.is_object()) events.push_back(line.get_object());
    start = end + 1;
  }
  return events;
}

inline std::string message_of(const boost::json::object& event) {
  const auto* fields = event.if_contains("fields");
  if (!fields || !fields->is_object()) return {};
  const auto* message = fields->get_object().if_contains("message");
  return message && message->is_string() ? std::string(message->get_string()) : std::string();
}

// The events whose message is `message`.
inline std::vector<boost::json::object> events_named(const std::string& err,
                                                    std::string_view message) {
  std::vector<boost::json::object> out;
  for (auto& event : log_events(err)) {
    if (message_of(event) == message) out.push_back(std::move(event));
  }
  return out;
}

// A part of the descriptor budget the process logged once it was up ("descriptor budget":
// "limit", "held", "http_connections", "mqtt_descriptors", "broker_own", "reserve", "rest"); -1
// while none is logged.
inline long logged_budget(const std::string& err, std::string_view part) {
  const auto logged = events_named(err, "descriptor budget");
  if (logged.empty()) return -1;
  const auto* value = logged.front().at("fields").get_object().if_contains(part);
  return value && value->is_int64() ? static_cast<long>(value->get_int64())
         : value && value->is_uint64() ? static_cast<long>(value->get_uint64())
                                       : -1;
}

}  // namespace corvane::testing
