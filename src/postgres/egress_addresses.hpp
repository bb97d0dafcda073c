#pragma once
// The addresses a run's database connection may use (core/egress.hpp), for the drivers that are
// handed a checked numeric address to connect to instead of a name they would resolve again.
// Shared by the PostgreSQL connection and the drivers of src/databases/.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/reach.hpp"

namespace corvane::postgres {

// The addresses of `host` that a connection of `reach` to `port` may go to, in the resolver's
// order: a numeric host is checked as written (brackets around an IPv6 address allowed), a name
// is resolved (blocking). Fails with the refusal or the resolver's error.
std::expected<std::vector<std::string>, std::string> reachable_addresses(std::string_view host,
                                                                        std::uint16_t port,
                                                                        core::Reach reach);

// Whether the text is an IPv4 or IPv6 address rather than a name.
bool is_numeric_address(std::string_view host);

}  // namespace corvane::postgres
