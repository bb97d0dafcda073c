#include "records/input_data.hpp"

#include "config/reading/json_value_deserializer.hpp"
#include "config/writing/text.hpp"

namespace corvane::records {

CORVANE_RECORD_INFO(InputData, INPUT_DATA_FIELDS, .refuse_unknown())

std::expected<InputData, std::string> deserialize_input_data_from_value(
    const boost::json::value& value) {
  config::JsonValueDeserializer d(value);
  InputData out;
  if (auto st = config::read_value(d, out); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return out;
}

boost::json::value serialize_input_data(const InputData& input) {
  return config::to_json_value(input);
}

InputData input_record(const templates::InputData& input) {
  InputData out;
  out.body = input.body;
  out.params = input.params;
  out.headers = input.headers;
  out.method = input.method;
  out.path = input.path;
  out.raw_body = input.raw_body;
  // A client whose address is unknown is stored as a client naming none, so that the resumed run
  // is judged as the client's, not passed as the node's own.
  if (!input.ip && input.caller == templates::RunCaller::Client) out.ip = config::IpInfo{};
  if (input.ip) {
    config::IpInfo ip;
    ip.client = input.ip->client;
    ip.socket = input.ip->socket;
    ip.forwarded_chain = input.ip->forwarded_chain;
    ip.real_ip = input.ip->real_ip;
    ip.country = input.ip->country;
    ip.asn = input.ip->asn;
    out.ip = std::move(ip);
  }
  out.test = input.test;
  return out;
}

templates::InputData run_input(InputData record) {
  templates::InputData out;
  out.body = std::move(record.body);
  out.params = std::move(record.params);
  out.headers = std::move(record.headers);
  out.method = std::move(record.method);
  out.path = std::move(record.path);
  out.raw_body = std::move(record.raw_body);
  if (record.ip) {
    templates::ClientIp ip;
    ip.client = std::move(record.ip->client);
    ip.socket = std::move(record.ip->socket);
    ip.forwarded_chain = std::move(record.ip->forwarded_chain);
    ip.real_ip = std::move(record.ip->real_ip);
    ip.country = std::move(record.ip->country);
    ip.asn = record.ip->asn;
    out.ip = std::move(ip);
  } else {
    // A stored run that names no client was the node's own (a schedule's, the command line's).
    out.caller = templates::RunCaller::Node;
  }
  out.test = std::move(record.test);
  return out;
}

}  // namespace corvane::records
