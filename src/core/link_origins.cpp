#include "core/link_origins.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace corvane::core {

namespace {

using tcp = boost::asio::ip::tcp;

// Held by the sockets of the process's links while what they carry is counted: at most one entry
// per open link, so bounded by the process's descriptors.
struct Origins {
  struct Filed {
    std::string address;
    std::shared_ptr<LinkToken> token;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Filed> by_link;
};

Origins& origins() {
  // Never destroyed: connection tasks may let go of their entries while the process exits.
  static Origins* table = new Origins;
  return *table;
}

// An end as text, an IPv4 address seen through an IPv6 socket as the IPv4 address it is, so that
// both sides of a link name it alike.
std::string end_text(const tcp::endpoint& end) {
  auto address = end.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string() + " " + std::to_string(end.port());
}

// Both ends: a port of the near end may serve links to several listeners at once.
std::string link_key(const tcp::endpoint& near, const tcp::endpoint& far) {
  return end_text(near) + " > " + end_text(far);
}

}  // namespace

LinkOrigin::LinkOrigin(const tcp::endpoint& near, const tcp::endpoint& far,
                       std::string client_address, std::shared_ptr<LinkToken> token)
    : link_(link_key(near, far)) {
  auto& table = origins();
  std::lock_guard lock(table.mutex);
  table.by_link[link_] = {std::move(client_address), std::move(token)};
}

LinkOrigin::LinkOrigin(LinkOrigin&& other) noexcept : link_(std::exchange(other.link_, {})) {}

LinkOrigin& LinkOrigin::operator=(LinkOrigin&& other) noexcept {
  if (this != &other) {
    reset();
    link_ = std::exchange(other.link_, {});
  }
  return *this;
}

void LinkOrigin::reset() {
  if (link_.empty()) return;
  std::shared_ptr<LinkToken> token;  // let go of after the lock: its owner may lock in turn
  {
    auto& table = origins();
    std::lock_guard lock(table.mutex);
    if (const auto it = table.by_link.find(link_); it != table.by_link.end()) {
      token = std::move(it->second.token);
      table.by_link.erase(it);
    }
  }
  link_.clear();
}

LinkOrigin file_link_origin(const tcp::socket& socket, std::string client_address,
                            std::shared_ptr<LinkToken> token) {
  boost::system::error_code near_error, far_error;
  const auto near = socket.local_endpoint(near_error);
  const auto far = socket.remote_endpoint(far_error);
  if (near_error || far_error) return {};
  return LinkOrigin(near, far, std::move(client_address), std::move(token));
}

namespace {

// The entry filed for a link, when there is one.
std::optional<Origins::Filed> filed(const tcp::endpoint& near, const tcp::endpoint& far) {
  const std::string key = link_key(near, far);
  auto& table = origins();
  std::lock_guard lock(table.mutex);
  const auto it = table.by_link.find(key);
  if (it == table.by_link.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> link_origin(const tcp::endpoint& near, const tcp::endpoint& far) {
  auto entry = filed(near, far);
  if (!entry) return std::nullopt;
  return std::move(entry->address);
}

std::optional<std::string> accepted_link_origin(const tcp::socket& socket) {
  boost::system::error_code near_error, far_error;
  const auto near = socket.remote_endpoint(near_error);
  const auto far = socket.local_endpoint(far_error);
  if (near_error || far_error) return std::nullopt;
  return link_origin(near, far);
}

std::shared_ptr<LinkToken> accepted_link_token(const tcp::socket& socket) {
  boost::system::error_code near_error, far_error;
  const auto near = socket.remote_endpoint(near_error);
  const auto far = socket.local_endpoint(far_error);
  if (near_error || far_error) return nullptr;
  auto entry = filed(near, far);
  return entry ? std::move(entry->token) : nullptr;
}

}  // namespace corvane::core
