#pragma once
// The run data that references read: the run input of an interface run and the results of the
// actions that ran before the one being resolved.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::templates {

// Where a request came from, as the HTTP server recorded it (or the connection's client, for the
// runs a WebSocket or an MQTT link starts).
struct ClientIp {
  std::string client;
  std::string socket;
  std::vector<std::string> forwarded_chain;
  std::optional<std::string> real_ip;
  std::optional<std::string> country;
  std::optional<std::uint32_t> asn;
};

// The client of a connection known by its address alone (an MQTT link's): the socket's address
// and the client's; none for an empty address.
std::optional<ClientIp> address_client(std::string_view address);

// A value shared by a run behind a read-write lock. Each access is one short critical section on
// the calling thread: a reader copies out what it needs and never suspends while it holds the lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// Whom a run is for: a client of the node (its address in `InputData::ip`; without one the
// client's address is unknown) or the node itself (a schedule, `corvane cli`, an error handler,
// a resumed run whose stored input names no client), which no network policy judges.
enum class RunCaller : std::uint8_t { Client, Node };

// The run input of one interface run.
struct InputData {
  std::optional<boost::json::value> body;
  std::optional<boost::json::value> params;
  std::optional<boost::json::value> headers;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> raw_body;
  // The body as it came when it is not UTF-8 (`raw_body` holds U+FFFD for its invalid bytes):
  // what `raw_body` reads in a check's settings, which verify the bytes the sender signed.
  std::optional<std::string> raw_bytes;
  std::optional<ClientIp> ip;
  RunCaller caller = RunCaller::Client;
  std::optional<boost::json::value> test;
  // A server handed the JSON body over unparsed: `raw_body` holds its exact text (valid UTF-8)
  // and `body` is absent until the run parses it with `request_body_value`.
  bool body_borrowed = false;
};

// A run one run starts for its own work (a lookup's items, an agent's tools) is for the same
// caller: `into` takes `from`'s caller and client.
void inherit_caller(InputData& into, const InputData& from);

// A request body as the run sees it: the JSON document the bytes hold, or their Base64 text when
// they are not JSON.
boost::json::value request_body_value(std::string_view bytes);

// One earlier action's result. An action that has not completed may already hold a value.
struct ActionResultEntry {
  std::shared_ptr<const std::string> name;
  std::shared_ptr<const boost::json::value> value;
  bool completed = false;
};

// The run's results, an immutable snapshot read without a lock.
using ActionResults = std::vector<ActionResultEntry>;

// The run input as the run shares it: made before the run starts and never written during it.
using SharedInput = std::shared_ptr<const InputData>;

// {client, socket, forwarded_chain, real_ip, country, asn}, nulls for the unknown parts.
boost::json::value client_ip_object(const ClientIp& ip);

// {method, path, headers, params, body, ip}, each only when the run input has it.
boost::json::value request_object(const InputData& input);

}  // namespace corvane::templates
