#pragma once
// Whose connection an outbound connection is, for the egress policy (core/egress.hpp): a run's,
// which the policy checks, or the node's own (its control plane, its peers, its trace export),
// which it never checks.

#include <cstdint>

namespace corvane::core {

enum class Reach : std::uint8_t { Run, Node };

}  // namespace corvane::core
