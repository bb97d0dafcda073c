#include "config/types/discover_kubernetes.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kDiscoverKubernetesDoc = "Kubernetes API discovery.";

constexpr std::pair<std::string_view, std::string_view> kDiscoverKubernetesFieldDocs[] = {
    {"namespace", R"md(Namespace to search. Default: the agent's own namespace, read from the ServiceAccount
token mount, so the common case needs no configuration and stays inside the
namespace-scoped access rules the installation ships with.)md"},
    {"label_selector", R"md(A standard Kubernetes label selector, e.g. `app=api,tier!=canary`. Passed through
to the API server, so the syntax is that of `kubectl -l`.)md"},
    {"field_selector", "A standard field selector, e.g. `status.phase=Running`."},
    {"port_name", R"md(Take the port from a named container port (`http`, `metrics`). Preferred over a fixed
number, since the name survives a port change.)md"},
    {"ready_only", R"md(Return only pods whose containers are all ready. Default `true`: an unready pod has
said it is not to receive traffic.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(DiscoverKubernetes,
                    DISCOVER_KUBERNETES_FIELDS, .module_name("discover").doc(kDiscoverKubernetesDoc).docs(kDiscoverKubernetesFieldDocs))

}  // namespace corvane::config
