#pragma once
// What a report derived from the loaded configurations has told: each report hands in all of its
// texts, and only those that were not in the last one are told, so a warning is logged when it
// appears rather than at every change; one that went away is told again should it come back.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane::loading {

class ShownTexts {
 public:
  // Calls tell(i) for every texts[i] that the last call was not handed, one report at a time.
  template <class Tell>
  void update(const std::vector<std::string>& texts, Tell tell) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!shown_.contains(texts[i])) tell(i);
    }
    shown_ = std::set<std::string>(texts.begin(), texts.end());
  }

 private:
  std::mutex mutex_;
  std::set<std::string> shown_;
};

}  // namespace corvane::loading
