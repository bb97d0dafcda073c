#pragma once
// The node-wide bound on organizations: every table keyed by organization keys, which clients
// choose, holds at most CORVANE__RT_MAX_ORGS of them at once. Callers hold their table's lock.

#include <cstddef>
#include <string>
#include <string_view>

#include "realtime/settings.hpp"
#include "realtime/text_keys.hpp"
#include "realtime/topics.hpp"

namespace corvane::realtime {

// The organization's entry, created when the table has room for another organization; end()
// when it has not.
template <class Map>
typename Map::iterator find_or_admit(Map& table, std::string_view org) {
  auto it = table.find(org);
  if (it != table.end()) return it;
  if (table.size() >= organization_cap()) return table.end();
  return table.try_emplace(std::string(org)).first;
}

// The topics of each organization in a table keyed by topic ("{org}/{channel}").
class OrganizationTopics {
 public:
  // Counts a new topic; false, counting nothing, when its organization is new and the table
  // holds the most organizations.
  bool admit(std::string_view topic) {
    auto it = find_or_admit(counts_, split_channel_topic(topic).org);
    if (it == counts_.end()) return false;
    ++it->second;
    return true;
  }

  // Forgets a topic that left the table.
  void release(std::string_view topic) {
    auto it = counts_.find(split_channel_topic(topic).org);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

  std::size_t organizations() const { return counts_.size(); }

 private:
  TextMap<std::size_t> counts_;
};

}  // namespace corvane::realtime
