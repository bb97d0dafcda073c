#pragma once
// What one client may cost the server's listeners: body and header sizes, how long each part of a
// request may take to arrive, how long a keep-alive connection may sit idle, and how many
// connections may be open at once. Every limit of the connection loop lives here, with the
// settings that change it.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::http_server {

// The request-body limit when CORVANE__MAX_BODY_SIZE_BYTES does not set one: 16 MiB.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 16ull * 1024 * 1024;

// The bytes all request bodies being read may hold together when CORVANE__HTTP_BODY_BYTES_IN_FLIGHT
// does not say: 256 MiB, or the body limit when that is larger.
inline constexpr std::uint64_t kDefaultBodyBytesInFlight = 256ull * 1024 * 1024;

struct ConnectionLimits {
  // Longest request body; over it the answer is 413, whether the length was declared or the
  // body is chunked, and no more of it is kept (CORVANE__MAX_BODY_SIZE_BYTES).
  std::uint64_t max_body = kDefaultMaxBodyBytes;
  // Bytes held by the bodies of all requests being read at once, every listener of the process
  // together, each client address within its share (body_bytes_per_client); a body that finds no
  // room to grow is answered 503 with `retry-after` and read no further
  // (CORVANE__HTTP_BODY_BYTES_IN_FLIGHT). A body holds what has arrived of it, its text grown
  // ahead of each read; one that arrived whole with its head holds nothing and always goes
  // through.
  std::uint64_t max_body_bytes_in_flight = kDefaultBodyBytesInFlight;
  // Longest header block, request line included; over it the answer is 431.
  std::size_t max_header = 64 * 1024;
  // Time for a request's whole header block to arrive: from the accept for the first request of
  // a connection, from the first byte for later ones (CORVANE__HTTP_HEADER_TIMEOUT_MS).
  std::chrono::milliseconds header_timeout{30'000};
  // Time for a request's whole body to arrive, and for an answer to be sent
  // (CORVANE__HTTP_BODY_TIMEOUT_MS).
  std::chrono::milliseconds body_timeout{60'000};
  // Time a keep-alive connection may wait for its next request (CORVANE__HTTP_IDLE_TIMEOUT_MS).
  std::chrono::milliseconds idle_timeout{75'000};
  // Open connections of the process's listeners together (CORVANE__HTTP_MAX_CONNECTIONS). At it a
  // new connection takes the place of one waiting for a request (silent since its accept, or kept
  // alive between requests), the longest-waiting first, and is closed at once only when every
  // open connection has a request under way. Zero: connection_cap(0), from the descriptor limit.
  std::size_t max_connections = 0;
  // Of them, what one client address may hold, its taken-over connections (WebSockets) among
  // them (CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS). At it, the address's own longest-waiting or
  // idle connection gives way to its new one, else the new one is closed at once. Zero: half of
  // max_connections, so that one address never holds the whole cap.
  std::size_t max_connections_per_address = 0;
  // At the cap, when no connection waits for a request, the one slowest to send its request
  // gives way: reading its head for longer than slow_grace, else, of those reading a body for
  // longer than slow_grace below min_rate bytes a second, the slowest; then a taken-over
  // connection idle for longer than slow_grace (CORVANE__HTTP_SLOW_GRACE_MS,
  // CORVANE__HTTP_MIN_RATE_BYTES).
  std::chrono::milliseconds slow_grace{5'000};
  std::uint64_t min_rate = 500;
  // After an answer that ends the connection with its request unread (400, 413, 431, 503), the
  // server's side is shut and what the client still sends is read and dropped while it comes, so
  // that a client still sending its request reads the answer rather than a reset: the connection
  // closes once the client has sent nothing for linger_pause, or at the latest body_timeout after
  // the answer, whatever it still sends. At most max_draining connections of the process's
  // listeners drain at once; past it, the oldest drain ends. Zero: a quarter of max_connections,
  // at least 1.
  std::chrono::milliseconds linger_pause{2'000};
  std::size_t max_draining = 0;
  // Pause of the accept loop when the process has no descriptor left for a new connection.
  std::chrono::milliseconds accept_backoff{100};
};

// What one client address may hold of `max_body_bytes_in_flight`: a quarter of it, and never less
// than one whole body (max_body, or the bound when smaller), so that any body the limit lets in
// can finish.
std::uint64_t body_bytes_per_client(const ConnectionLimits& limits);

// The request-body limit from CORVANE__MAX_BODY_SIZE_BYTES: an optional "+" and digits; anything
// else (unset, empty, blanks, a sign "-") means kDefaultMaxBodyBytes.
std::uint64_t max_body_size_bytes();

// The connection cap for a wanted number (0: none wanted), kept below the soft RLIMIT_NOFILE so
// that the rest of the process (the MQTT listeners, outbound calls, databases, files) keeps
// descriptors: by default the HTTP server's part of the process's descriptor budget
// (core::process_descriptor_budget: half of what the limit leaves once the process is up, from
// 256 on), which adds up with the other parts; a wanted number may come up to the limit less 64,
// past the budget (the listeners' reserve then answers at the limit). Never below 1.
std::size_t connection_cap(std::size_t wanted);
// connection_cap of CORVANE__HTTP_MAX_CONNECTIONS, read now.
std::size_t connection_cap_from_environment();

// The limits from the settings above; time-outs are positive whole milliseconds, anything else
// keeps the default. max_connections is already capped by connection_cap.
ConnectionLimits connection_limits_from_environment();

}  // namespace corvane::http_server
