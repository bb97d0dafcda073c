#include "config/types/discover_dns.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kDiscoverDnsDoc = "DNS-based discovery.";

constexpr std::pair<std::string_view, std::string_view> kDiscoverDnsFieldDocs[] = {
    {"name", R"md(The name to resolve: a bare service name, a fully qualified in-cluster service name,
or a Compose service name. A bare name takes the action's `port`; a name written as
`name:port` is honoured as written.)md"},
    {"exclude_self", R"md(Drop this node's own address from the results, for a service that discovers its
peers and should not call itself. The value is the address to exclude, such as
`a|env::POD_IP|`.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(DiscoverDns,
                    DISCOVER_DNS_FIELDS, .module_name("discover").doc(kDiscoverDnsDoc).docs(kDiscoverDnsFieldDocs))

}  // namespace corvane::config
