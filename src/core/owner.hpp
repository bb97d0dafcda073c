#pragma once
// Whose share of a process-wide structure a use counts in. Every counter, cap, cache key limit,
// duplicate window, byte or descriptor bound and pool that more than one owner uses is keyed by
// an `Owner` (docs/architecture.md, "Shared structures"), so that one owner's traffic can neither
// fill the structure, empty another owner's part nor read another owner's use of it.
//
// An organization is its UUID as a value, so every spelling of it is one owner. Traffic without
// credentials (an unverified key, a failed login, an anonymous client) is an owner of its own,
// told apart by where it comes from, and never counted under the organization it claims.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace corvane {

class Owner {
 public:
  enum class Kind : std::uint8_t { Organization, Anonymous, Node, Client };

  // An organization's own, authenticated traffic.
  static Owner organization(const Uuid& organization) {
    return Owner(Kind::Organization, organization, "org:" + to_string(organization));
  }
  // Traffic without credentials, by the client it comes from (its network, core::client_network,
  // where an address is known; "" when unknown).
  static Owner anonymous(std::string_view client) {
    return Owner(Kind::Anonymous, Uuid{}, "anon:" + std::string(client));
  }
  // A self-hosted node's own traffic, which has one owner whatever the trigger.
  static Owner node() { return Owner(Kind::Node, Uuid{}, "node"); }
  // One client within an owner's traffic, for the pools shared per owner and then per client (the
  // document readers, decoded and answer bytes): it holds a share of its own within its owner's,
  // each apart from the others of its owner, so that however many clients an organization names
  // they hold one organization's part of the node. `client` is the network
  // (core::client_network) of the address the network policy reads ("" when unknown).
  static Owner client_of(const Owner& owner, std::string_view client) {
    return Owner(Kind::Client, owner.organization_, owner.key_ + "|client:" + std::string(client),
                 owner.within_kind_, owner.within_length_);
  }

  Kind kind() const { return kind_; }
  bool is_organization() const { return kind_ == Kind::Organization; }
  // The organization's UUID; the nil UUID for the other kinds.
  const Uuid& organization_uuid() const { return organization_; }
  // The canonical text of the owner, one per owner: "org:<uuid>", "anon:<client>", "node", or one
  // of those followed by "|client:<address>".
  // Structures keyed by text put it first in their keys.
  const std::string& key() const { return key_; }
  // The owner a client is one of (the owner client_of was given), by its key and kind; any other
  // owner is its own. The shares split per owner first count a client's use in this one's too.
  std::string_view within_key() const { return std::string_view(key_).substr(0, within_length_); }
  Kind within_kind() const { return within_kind_; }

  friend bool operator==(const Owner& a, const Owner& b) { return a.key_ == b.key_; }
  friend auto operator<=>(const Owner& a, const Owner& b) { return a.key_ <=> b.key_; }

 private:
  Owner(Kind kind, const Uuid& organization, std::string key)
      : Owner(kind, organization, std::move(key), kind, std::string::npos) {}
  Owner(Kind kind, const Uuid& organization, std::string key, Kind within_kind,
        std::size_t within_length)
      : kind_(kind),
        within_kind_(within_kind),
        organization_(organization),
        key_(std::move(key)),
        within_length_(std::min(within_length, key_.size())) {}

  Kind kind_;
  Kind within_kind_;
  Uuid organization_;
  std::string key_;
  std::size_t within_length_;
};

struct OwnerHash {
  std::size_t operator()(const Owner& owner) const {
    return std::hash<std::string>{}(owner.key());
  }
};

}  // namespace corvane
