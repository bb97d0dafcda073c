#pragma once
// The hold on a listener of configuration changes (loading::on_configs_changed): while a
// subscription lives its listener runs at every change; dropping the last copy ends them.

#include <functional>
#include <memory>

namespace corvane::loading {

struct ConfigsListener {
  std::function<void()> run;
};
using ConfigsSubscription = std::shared_ptr<const ConfigsListener>;

}  // namespace corvane::loading
