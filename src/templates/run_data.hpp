#pragma once
// The run data that references read: the run input of an interface run and the results of the
// actions that ran before the one being resolved.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::templates {

// Where a request came from, as the HTTP server recorded it.
struct ClientIp {
  std::string client;
  std::string socket;
  std::vector<std::string> forwarded_chain;
  std::optional<std::string> real_ip;
  std::optional<std::string> country;
  std::optional<std::uint32_t> asn;
};

// The run input of one interface run.
struct InputData {
  std::optional<boost::json::value> body;
  std::optional<boost::json::value> params;
  std::optional<boost::json::value> headers;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> raw_body;
  std::optional<ClientIp> ip;
  std::optional<boost::json::value> test;
};

// One earlier action's result. An action that has not completed may already hold a value.
struct ActionResultEntry {
  std::shared_ptr<const std::string> name;
  std::shared_ptr<const boost::json::value> value;
  bool completed = false;
};

// The run's results, an immutable snapshot read without a lock.
using ActionResults = std::vector<ActionResultEntry>;

// {client, socket, forwarded_chain, real_ip, country, asn}, nulls for the unknown parts.
boost::json::value client_ip_object(const ClientIp& ip);

// {method, path, headers, params, body, ip}, each only when the run input has it.
boost::json::value request_object(const InputData& input);

}  // namespace corvane::templates
