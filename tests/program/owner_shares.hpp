#pragma once
// Probes of the structures the whole process shares between owners, one per row of the table
// "Shared structures" in docs/architecture.md. A probe floods its structure as one owner, within
// that owner's own rights or without credentials, and checks that another owner's outcome (an
// answer, a limit, a history, a delivery) is what it was before. owner_shares_test.cpp runs one
// test per row: a row without a probe fails, and so does a probe without its row.

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace corvane::testing {

using OwnerShareProbe = std::function<void()>;

inline std::map<std::string, OwnerShareProbe>& owner_share_probes() {
  static std::map<std::string, OwnerShareProbe> probes;
  return probes;
}

struct OwnerShareProbeRegistration {
  OwnerShareProbeRegistration(std::string structure, OwnerShareProbe probe) {
    owner_share_probes().emplace(std::move(structure), std::move(probe));
  }
};

}  // namespace corvane::testing

// CORVANE_OWNER_SHARE_PROBE(identifier, "structure as the table names it") { body }
#define CORVANE_OWNER_SHARE_PROBE(id, structure)                                               \
  static void owner_share_probe_##id();                                                         \
  static const ::corvane::testing::OwnerShareProbeRegistration                    \
      owner_share_registration_##id{structure, &owner_share_probe_##id};                        \
  static void owner_share_probe_##id()
