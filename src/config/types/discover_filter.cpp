#include "config/types/discover_filter.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kDiscoverFilterDoc = R"md(Regular-expression patterns matched against a member's fields. An unset field matches
everything; a field the backend does not fill never matches.)md";

constexpr std::pair<std::string_view, std::string_view> kDiscoverFilterFieldDocs[] = {
    {"name", R"md(Regular expression matched against the member name (pod or container name).)md"},
    {"image", R"md(Regular expression matched against the full image reference, registry and tag included.)md"},
    {"namespace", "Regular expression matched against the namespace (Kubernetes only)."},
};

}  // namespace

CORVANE_RECORD_INFO(DiscoverFilter,
                    DISCOVER_FILTER_FIELDS, .module_name("discover").doc(kDiscoverFilterDoc).docs(kDiscoverFilterFieldDocs))

}  // namespace corvane::config
