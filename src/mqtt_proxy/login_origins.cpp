#include "mqtt_proxy/login_origins.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace corvane::mqtt_proxy {

namespace {

// Held by the proxy's connections while their logins are checked: at most one entry per open
// link, so bounded by the listeners' descriptors.
struct Origins {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> by_link;
};

Origins& origins() {
  // Never destroyed: connection tasks may let go of their entries while the process exits.
  static Origins* table = new Origins;
  return *table;
}

}  // namespace

LoginOrigin::LoginOrigin(std::string link_endpoint, std::string client_address)
    : link_(std::move(link_endpoint)) {
  auto& table = origins();
  std::lock_guard lock(table.mutex);
  table.by_link[link_] = std::move(client_address);
}

LoginOrigin::LoginOrigin(LoginOrigin&& other) noexcept : link_(std::exchange(other.link_, {})) {}

LoginOrigin& LoginOrigin::operator=(LoginOrigin&& other) noexcept {
  if (this != &other) {
    reset();
    link_ = std::exchange(other.link_, {});
  }
  return *this;
}

void LoginOrigin::reset() {
  if (link_.empty()) return;
  auto& table = origins();
  std::lock_guard lock(table.mutex);
  table.by_link.erase(link_);
  link_.clear();
}

std::optional<std::string> login_origin(std::string_view link_endpoint) {
  auto& table = origins();
  std::lock_guard lock(table.mutex);
  const auto it = table.by_link.find(std::string(link_endpoint));
  if (it == table.by_link.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::mqtt_proxy
