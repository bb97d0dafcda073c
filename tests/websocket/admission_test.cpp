// Credentials and API-key candidates taken from the upgrade request, and the settings' reading.

#include <gtest/gtest.h>

#include <cstdlib>

#include "websocket/admission.hpp"
#include "websocket/settings.hpp"

namespace corvane::websocket {
namespace {

using http_server::HeaderList;
using Opt = std::optional<std::string>;

TEST(Credential, TheFirstSourceWithAValueWins) {
  struct Case {
    HeaderList headers;
    Opt token;
    Opt api_key;
    // Header values come back trimmed, but the api_key argument is passed on as given: " k " stays
    // " k ". An empty api_key gives no credential.
    Opt credential;
    // The token is not a candidate and neither is corvane-jwt: with only those two sent, this
    // stays empty. An empty api_key is still returned as "".
    Opt candidate;
  };
  // Only the spellings "Bearer " and "bearer " are stripped; "BEARER abc" is kept whole. "Bearer
  // " trims to "Bearer", which no longer has the prefix, so it counts as a value and wins over
  // "k".
  const Case cases[] = {
      {{}, {}, {}, {}, {}},
      {{{"Authorization", "Bearer abc"}}, {}, {}, "abc", "abc"},
      {{{"authorization", "bearer   abc  "}}, {}, {}, "abc", "abc"},
      {{{"authorization", "BEARER abc"}}, {}, {}, "BEARER abc", "BEARER abc"},
      {{{"authorization", "Bearer"}}, {}, {}, "Bearer", "Bearer"},
      {{{"authorization", "Bearer   "}}, {}, "k", "Bearer", "Bearer"},
      {{{"corvane-jwt", "jwt"}, {"x-api-key", "key"}}, {}, {}, "jwt", "key"},
      {{{"corvane-jwt", "   "}, {"x-api-key", " key "}}, {}, {}, "key", "key"},
      {{{"corvane-jwt", "caf\xc3\xa9"}}, " tok ", {}, "tok", {}},
      {{}, {}, "", {}, ""},
      {{}, {}, " k ", " k ", " k "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_ws_credential(c.headers, c.token, c.api_key), c.credential);
    EXPECT_EQ(extract_ws_api_key(c.headers, c.api_key), c.candidate);
  }
}

TEST(Settings, NumbersArePlainDecimalsThatFitTheirField) {
  struct Case {
    const char* value;
    std::uint32_t connections;
    std::uint64_t queue;
  };
  // One text is read into both widths: 4294967296 overflows the 32-bit limit, which falls back to
  // 5, yet fits the 64-bit queue. A leading plus is accepted, a trailing space is not.
  const Case cases[] = {
      {nullptr, 5, 256},     {"+512", 512, 512},        {"512 ", 5, 256},
      {"-1", 5, 256},        {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 5, 4294967296u}, {"0", 0, 0},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("CORVANE__WS_MAX_CONN_PER_ORG", c.value, 1);
      ::setenv("CORVANE__WS_OUT_QUEUE", c.value, 1);
    } else {
      ::unsetenv("CORVANE__WS_MAX_CONN_PER_ORG");
      ::unsetenv("CORVANE__WS_OUT_QUEUE");
    }
    const auto settings = read_ws_settings();
    EXPECT_EQ(settings.max_connections_per_org, c.connections) << (c.value ? c.value : "unset");
    EXPECT_EQ(settings.out_queue_capacity, c.queue) << (c.value ? c.value : "unset");
  }
  ::unsetenv("CORVANE__WS_MAX_CONN_PER_ORG");
  ::unsetenv("CORVANE__WS_OUT_QUEUE");
  // A configured 0 is read as 0 above; this function raises it to a capacity of one.
  EXPECT_EQ(out_queue_capacity(WsSettings{.out_queue_capacity = 0}), 1u);
  const auto connection = read_connection_settings();
  EXPECT_EQ(connection.idle_timeout_secs, 300u);
  EXPECT_EQ(connection.max_lifetime_secs, 0u);
  EXPECT_EQ(connection.cleanup_interval_secs, 60u);
}

}  // namespace
}  // namespace corvane::websocket
