#pragma once
// Which configuration holds the interface a trigger names, built once per set of configurations
// (the registry builds one at each change) so that no message, frame, tick or run goes through
// the configurations itself.
//
// The rule, for every trigger: of the configurations holding an interface of that name that the
// trigger runs, the one first by configuration name, then by key (the file path, so that two
// files of one name are taken in the same order every time). HTTP routes follow the same order
// (route_claims.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loading/config_store.hpp"

namespace corvane::loading {

// What looks an interface up by its name: `corvane cli` (any interface), a WebSocket route (an
// interface with `ws`), an MQTT topic (an interface with `mqtt`).
enum class Trigger : std::uint8_t { Cli = 0, WebSocket = 1, Mqtt = 2 };

struct HeldInterface {
  std::shared_ptr<const ConfigStore> store;
  std::string name;
  std::shared_ptr<const config::Interface> interface;

  const std::shared_ptr<const config::IntegrationConfig>& config() const { return store->config; }
};

// What the rule leaves out of a file whose configuration name a file before it (by key) also has:
// its enabled schedules (a scheduled run knows its configuration by name, so only the first
// file's are scheduled), and its interfaces that a trigger takes from another file.
struct LeftOutFile {
  std::shared_ptr<const ConfigStore> first;  // the first file of the name
  std::shared_ptr<const ConfigStore> store;  // the file left out
  std::vector<std::string> schedules;        // interface names, in name order
  struct Taken {
    std::string interface;
    std::vector<Trigger> triggers;  // WebSocket, MQTT, cli: those of them it takes
    std::shared_ptr<const ConfigStore> from;
  };
  std::vector<Taken> taken;  // in interface name order
};

// The rule's order: whether the configuration named `name` under `key` comes before the one
// named `other_name` under `other_key` (by name, then by key: a file's path, a managed
// configuration's id). Every lookup of what serves a trigger or a managed route takes the first.
inline bool comes_first(std::string_view name, std::string_view key, std::string_view other_name,
                        std::string_view other_key) {
  return name != other_name ? name < other_name : key < other_key;
}

class InterfaceLookup {
 public:
  using Keyed = std::pair<std::string, std::shared_ptr<const ConfigStore>>;

  // The entries in any order, each under its key; those without a configuration are left out.
  explicit InterfaceLookup(std::vector<Keyed> entries, std::uint64_t version = 0);

  // The version of the registry the lookup was built from.
  std::uint64_t version() const { return version_; }

  // The configurations in the order of the rule.
  std::span<const std::shared_ptr<const config::IntegrationConfig>> configs() const {
    return configs_;
  }
  // Their entries and keys, in the same order.
  std::span<const Keyed> entries() const { return entries_; }

  // The interface of that name the trigger runs, or null.
  const HeldInterface* find(Trigger trigger, std::string_view interface_name) const;
  // Every interface the trigger runs, each name once with the configuration the rule picks.
  std::span<const HeldInterface> each(Trigger trigger) const;

  // The first configuration of that name, or null: what a scheduled or resumed run, which knows
  // its configuration by name, runs in.
  std::shared_ptr<const config::IntegrationConfig> config_named(std::string_view name) const;
  // The interfaces with an enabled schedule of the configurations config_named picks.
  std::span<const HeldInterface> scheduled() const { return scheduled_; }

  // Of every file after the first of its configuration name, what the rule leaves out of it, in
  // the order of the rule; a file nothing is left out of is not listed.
  std::vector<LeftOutFile> left_out() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Index = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;
  static constexpr std::size_t kTriggers = 3;

  std::uint64_t version_ = 0;
  std::vector<Keyed> entries_;
  std::vector<std::shared_ptr<const config::IntegrationConfig>> configs_;
  // Per trigger: the interfaces in name order, and where each name is among them.
  std::vector<HeldInterface> held_[kTriggers];
  Index index_[kTriggers];
  Index named_;  // configuration name to its position in configs_
  std::vector<HeldInterface> scheduled_;
};

}  // namespace corvane::loading
