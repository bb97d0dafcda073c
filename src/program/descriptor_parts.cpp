#include "program/descriptor_parts.hpp"

#include <cstdint>

#include "core/descriptor_reserve.hpp"
#include "core/descriptors.hpp"
#include "core/log.hpp"

namespace corvane::program {
namespace {
constexpr std::string_view kTarget = "corvane_core";
}

std::expected<void, std::string> size_descriptor_parts() {
  auto budget = core::measure_process_descriptor_budget();
  if (!budget) return std::unexpected(budget.error());
  const auto count = [](std::size_t n) { return static_cast<std::uint64_t>(n); };
  CORVANE_INFO(kTarget, "descriptor budget", {"limit", count(budget->limit)},
               {"held", count(budget->held)}, {"http_connections", count(budget->http_connections)},
               {"mqtt_descriptors", count(budget->mqtt_descriptors)},
               {"broker_own", count(budget->broker_own)}, {"reserve", count(budget->reserve)},
               {"rest", count(budget->rest)});
  const std::size_t spares = core::DescriptorReserve::process().resize(budget->reserve);
  if (spares < budget->reserve) {
    CORVANE_WARN(kTarget,
                 "not every spare descriptor of the listeners' reserve could be opened: a "
                 "listener out of descriptors may leave clients waiting",
                 {"opened", count(spares)}, {"reserve", count(budget->reserve)});
  }
  return {};
}

std::expected<void, std::string> check_descriptor_room() {
  auto budget = core::measure_process_descriptor_budget();
  if (!budget) return std::unexpected(budget.error());
  return {};
}

}  // namespace corvane::program
