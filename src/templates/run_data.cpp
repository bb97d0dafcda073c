/*
 * Prepares the run input and lays out its request and client parts as the JSON objects that
 * references walk. Each function works on its arguments alone and takes no lock.
 */
#include "templates/run_data.hpp"

#include "core/base64.hpp"
#include "core/json_read.hpp"

namespace corvane::templates {

namespace {

boost::json::value optional_text(const std::optional<std::string>& s) {
  return s ? boost::json::value(*s) : boost::json::value(nullptr);
}

}  // namespace

boost::json::value request_body_value(std::string_view bytes) {
  // Bytes such as "hi" are not JSON and become the string "aGk=".
  if (auto value = json::read_json(bytes)) return std::move(*value);
  return boost::json::value(base64::encode(bytes));
}

std::optional<ClientIp> address_client(std::string_view address) {
  if (address.empty()) return std::nullopt;
  ClientIp ip;
  ip.client = std::string(address);
  ip.socket = ip.client;
  return ip;
}

void inherit_caller(InputData& into, const InputData& from) {
  // Caller and address are copied together, since a client caller without an address means an
  // unknown client; an address already in `into` is overwritten, even by none.
  into.caller = from.caller;
  into.ip = from.ip;
}

boost::json::value client_ip_object(const ClientIp& ip) {
  boost::json::object out;
  out["client"] = ip.client;
  out["socket"] = ip.socket;
  boost::json::array chain;
  for (const auto& hop : ip.forwarded_chain) chain.emplace_back(hop);
  // Without forwarding hops this is an empty array, not null.
  out["forwarded_chain"] = std::move(chain);
  out["real_ip"] = optional_text(ip.real_ip);
  out["country"] = optional_text(ip.country);
  out["asn"] = ip.asn ? boost::json::value(static_cast<std::uint64_t>(*ip.asn))
                      : boost::json::value(nullptr);
  return out;
}

boost::json::value request_object(const InputData& input) {
  boost::json::object out;
  // Tests presence, not content: a body holding JSON null still appears as a null member.
  if (input.method) out["method"] = *input.method;
  if (input.path) out["path"] = *input.path;
  if (input.headers) out["headers"] = *input.headers;
  if (input.params) out["params"] = *input.params;
  if (input.body) out["body"] = *input.body;
  if (input.ip) out["ip"] = client_ip_object(*input.ip);
  return out;
}

}  // namespace corvane::templates
