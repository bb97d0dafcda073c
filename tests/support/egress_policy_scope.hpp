#pragma once
// Test scopes for the egress policy of a run's connections: one installs a policy from the
// settings' text (level and allow list) and puts the open policy back at the end; the other sets
// an environment variable for the test and puts its old value back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/egress.hpp"

namespace corvane::testing {

class EgressPolicyScope {
 public:
  explicit EgressPolicyScope(std::string level, std::string allow = "") {
    auto policy = core::egress_policy_from(
        RunMode::ManagedServer, [&](const char* name) -> std::optional<std::string> {
          if (std::string(name) == "CORVANE__EGRESS") return level;
          if (std::string(name) == "CORVANE__EGRESS_ALLOW") return allow;
          return std::nullopt;
        });
    EXPECT_TRUE(policy) << policy.error();
    if (policy) core::install_egress_policy(std::move(*policy));
  }
  ~EgressPolicyScope() { core::install_egress_policy(core::EgressPolicy{}); }
  EgressPolicyScope(const EgressPolicyScope&) = delete;
  EgressPolicyScope& operator=(const EgressPolicyScope&) = delete;
};

// A managed node's policy (level public), with `allow` as its CORVANE__EGRESS_ALLOW.
struct ManagedEgress : EgressPolicyScope {
  explicit ManagedEgress(std::string allow = {}) : EgressPolicyScope("public", std::move(allow)) {}
};

class EnvironmentScope {
 public:
  EnvironmentScope(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvironmentScope() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace corvane::testing
