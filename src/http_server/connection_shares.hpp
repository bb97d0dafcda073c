#pragma once
// The open connections of the process's listeners counted by client address, for the connection
// cap: how many each address holds, and, when a newcomer finds the cap full, whether its address
// holds less than an even share of the cap and from how many an address holds more. Each change
// of a count is told to the order of the connections that may give way (GivingWayOrder), which
// ranks the shares by it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::http_server {

class GivingWayOrder;

class ConnectionShares {
 public:
  // The one every listener of the process counts in: the cap is one budget for all of them.
  static ConnectionShares& process();

  // Telling `order` (when given) what each share holds.
  explicit ConnectionShares(GivingWayOrder* order = nullptr);
  ~ConnectionShares();
  ConnectionShares(const ConnectionShares&) = delete;
  ConnectionShares& operator=(const ConnectionShares&) = delete;

  // An address's count as one connection was added or found: the share's id (what the lists of
  // connections that may give way tag their connections with; never reused, so a tag of an
  // address that held nothing meanwhile is never another's) and what the address holds.
  struct Held {
    std::uint64_t share = 0;
    std::size_t connections = 0;
  };
  // One more connection of `address`.
  Held count(const std::string& address);
  // One more connection of `address` when it holds fewer than `most`; else nothing counted.
  std::optional<Held> count_within(const std::string& address, std::size_t most);
  // What `address` holds (`share` 0 when it holds none).
  Held held_by(const std::string& address) const;
  // One connection of `address` less.
  void uncount(const std::string& address);

  // For a newcomer of `address` (counted already) at a cap of `cap` connections: whether the
  // address held less than an even share of the cap before it (the cap spread over the addresses
  // holding connections, its own counted), and if so from how many connections an address holds
  // more than an even share, and whether another address than the newcomer's (`except`, its
  // share) does.
  struct AtTheCap {
    bool under_even_share = false;
    std::size_t heavier_from = 0;
    std::uint64_t except = 0;
    bool heavier = false;
  };
  AtTheCap at_the_cap(const std::string& address, std::size_t cap) const;
  // The same for a newcomer whose client is not known yet (a trusted proxy's, until its head
  // names the client): judged as a client of its own that holds nothing, so always under an even
  // share, with the addresses holding more than one (the newcomer's client counted among them:
  // `except` is 0).
  AtTheCap at_the_cap_of_an_unknown_client(std::size_t cap) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::http_server
