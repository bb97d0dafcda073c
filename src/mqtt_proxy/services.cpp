/*
 * Holds the proxy's one shared services record and decides whether a topic belongs to a public
 * interface. The record is immutable and replaced whole under a mutex, so a reader leaves with a
 * pointer that stays valid through later sets. The topic check asks the record's lookup for a
 * configuration, then reads the public flag of the interface in it.
 */
#include "mqtt_proxy/services.hpp"

#include <mutex>

#include "config/types/integration_config.hpp"

namespace corvane::mqtt_proxy {

namespace {

struct ServicesSlot {
  std::mutex mutex;
  // Starts as an empty record, so a reader that comes before the first set gets no null pointer.
  std::shared_ptr<const ProxyServices> services = std::make_shared<const ProxyServices>();
};

ServicesSlot& services_slot() {
  static ServicesSlot slot;
  return slot;
}

}  // namespace

void set_proxy_services(ProxyServices services) {
  // Building the record before locking keeps its allocation out of the critical section.
  auto next = std::make_shared<const ProxyServices>(std::move(services));
  auto& slot = services_slot();
  std::lock_guard lock(slot.mutex);
  slot.services = std::move(next);
}

std::shared_ptr<const ProxyServices> proxy_services() {
  auto& slot = services_slot();
  std::lock_guard lock(slot.mutex);
  return slot.services;
}

bool serves_public_interface(const SubscriptionTarget& target) {
  if (!target.config) return false;
  const auto& interfaces = target.config->interfaces;
  auto it = interfaces.find(target.interface_name);
  return it != interfaces.end() && it->second && it->second->public_.value_or(false);
}

boost::asio::awaitable<bool> authorize_subscription(std::shared_ptr<const ProxyServices> services,
                                                    std::string organization_uuid,
                                                    std::string topic) {
  auto parsed = parse_interface_topic(topic);
  if (!parsed || !services->subscription_allowed) co_return false;
  // Copied before `parsed` is moved into the lookup; the flag is read for the topic's own
  // interface name, not for the name the target carries.
  const std::string interface_name = parsed->interface_name;
  auto lookup = services->subscription_allowed(std::move(organization_uuid), std::move(*parsed));
  auto target = co_await std::move(lookup);
  if (!target) co_return false;
  co_return serves_public_interface(SubscriptionTarget{interface_name, target->config});
}

}  // namespace corvane::mqtt_proxy
