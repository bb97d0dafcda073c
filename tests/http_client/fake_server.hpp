#pragma once
// The shared loopback server under the names the HTTP client's tests use.

#include "support/loopback_server.hpp"

namespace corvane::http_client::testing {

using corvane::testing::Connection;
using corvane::testing::FakeServer;
using corvane::testing::SeenRequest;

}  // namespace corvane::http_client::testing
