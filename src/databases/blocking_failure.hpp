#pragma once
// How a blocking task of a driver that did not complete is reported: "Panic" when it threw,
// "Aborted" when it was cancelled or the pool never ran it.

#include <string>

#include "core/blocking_pool.hpp"

namespace corvane::databases {

inline std::string blocking_failure(const core::TaskError& error) {
  return error.kind == core::TaskError::Kind::Cancelled ? "Aborted" : "Panic";
}

}  // namespace corvane::databases
