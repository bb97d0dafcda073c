#pragma once
// What the storage actions take from the process besides their settings: whether the run mode is
// a managed one (configurations come from tenants, so nothing of the node's own identity or files
// may reach them) and where the standard settings are read.

#include <memory>

#include "core/egress.hpp"
#include "object_storage/aws_environment.hpp"

namespace corvane::object_storage {

struct StorageOptions {
  // A managed run mode: the AWS default chains, Google credential files and the external-account
  // subject-token sources (file, URL, executable, AWS) are refused.
  bool managed = false;
  // The environment the standard AWS and Google settings are read from.
  EnvLookup env = process_environment();

  // Whether the node's own identity is kept from the run: in the managed run modes, and wherever
  // the egress policy checks a run's connections (core/egress.hpp).
  bool refuses_node_identity() const { return managed || core::egress_checked(core::Reach::Run); }
};


}  // namespace corvane::object_storage
