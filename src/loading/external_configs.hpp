#pragma once
// The configurations delivered from outside the local files (nothing in the program delivers any
// yet: the start-up sets it empty). Empty at start; the server's route lookup reads it beside the local registry. Many readers
// or one writer at a time; readers copy the shared entries out and hold no lock afterwards.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "loading/config_store.hpp"

namespace corvane::loading {

class ExternalConfigs {
 public:
  using Entry = std::shared_ptr<const ConfigStore>;

  // Replaces the whole list in one step.
  void replace(std::vector<Entry> entries);
  std::vector<Entry> entries() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

// The process's list, created empty on first use.
ExternalConfigs& external_configs();

}  // namespace corvane::loading
