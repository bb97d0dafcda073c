#include "config/types/discover.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kDiscoverDoc = R"md(Discover the live members of a service as an array.

A `discover` action returns one entry per member, and any later action fans out
across them with `lookup:`.

## Example
```yaml
- name: Members
  discover:
    kubernetes:
      label_selector: app=api
      port_name: http
- name: PollAll
  lookup: a|Members|
  lookup_partition: true     # { succeeded: [...], failed: [...] }
  actions:
    - name: Health
      http:
        url: a|body::url|/healthz
```

Every backend returns the same item shape, so a config written against one
orchestrator moves to another by changing only the backend block:

```json
{
  "name": "api-7d4b9c-x2k",
  "address": "10.1.4.17",
  "port": 8080,
  "url": "http://10.1.4.17:8080",
  "source": "kubernetes",
  "ready": true,
  "namespace": "default",
  "node": "node-a",
  "image": "registry.example.com/api:1.4.2",
  "labels": { "app": "api" }
}
```

Fields a backend cannot know are left out rather than faked: DNS returns addresses
only, so its items have no `labels`, `image` or `ready`. Filtering on a field a backend
does not provide therefore matches nothing, which is why `label_selector` belongs only
to the backends that have labels.)md";

constexpr std::pair<std::string_view, std::string_view> kDiscoverFieldDocs[] = {
    {"dns", R"md(Resolve a DNS name to every address behind it. The portable backend: no API access,
no credentials, no role-based access control, nothing to mount. In Kubernetes, point it
at a headless Service (`clusterIP: None`) and it returns one entry per ready pod; under
Docker Compose, at a scaled service name, one entry per container; anything with DNS
works the same way. Addresses only: no labels or image, so no label-based targeting.)md"},
    {"kubernetes", R"md(Query the Kubernetes API for pods. The richest backend: real label selectors, plus
namespace, node, readiness and image per pod. Requires a ServiceAccount with `list` on
pods, bound by a namespace-scoped Role; the Kubernetes installation guide shows both.)md"},
    {"docker", R"md(Query the Docker Engine API for containers, for container hosts that are not
Kubernetes: plain Docker, Compose, Swarm. Requires access to the Docker socket, which
is equivalent to root on that host: mount it read-only and prefer DNS where that
suffices. Unix only: the Engine is reached over a Unix domain socket; on Windows, where
the daemon listens on a named pipe, this backend returns an error, and `dns` discovers
the same Compose containers on every platform with no socket and no privilege.)md"},
    {"static", R"md(An explicit list of `host:port` entries.

Not discovery but the escape hatch for environments with none of the backends, and
what tests pin against. Its items take the same shape as discovered ones, so a config
can start with `static` and move to real discovery without touching the actions that
consume the result.

The value may be a YAML sequence or one comma-separated string, so the whole list can
come from one variable, as `CORVANE__WS_MESH_PEERS` already works:

```yaml
static: "10.0.0.5:8080, 10.0.0.6:8080"   # one variable
# or
static: a|cx_var::MEMBERS|
# or
static: ["10.0.0.5:8080", "10.0.0.6:8080"]
```

Empty and null entries are dropped, not rejected. Configs are re-read after
interpolation, so an entry whose variable resolves to nothing
(`a|cx_var::MEMBER_2->default()|`) arrives as a bare `-`, which is a YAML null; failing
on it would break the config only where that variable happens to be unset.)md"},
    {"include", R"md(Keep only the members that match these patterns. Applied before `exclude`.)md"},
    {"exclude", R"md(Drop the members that match these patterns. Exclusion wins over inclusion: when the
two disagree, the member is left out.)md"},
    {"port", R"md(The port for members whose backend supplies none: with DNS always, with Kubernetes
when neither `port` nor `port_name` is set. Without it those members are returned with
no port and no `url`. A number, or a marker that resolves to one (see `DiscoverPort`).)md"},
    {"scheme", "Scheme used to build each member's `url`. Default `http`."},
    {"cache_ttl_secs", R"md(How long, in seconds, a result is reused before the backend is queried again. Default
10; 0 disables caching. Without the cache a discovery action on an interface that
serves requests would call the backend's API once per request, turning a busy route
into a denial of service against your own API server. The cache is keyed by the fully
resolved query, so different selectors do not share entries.)md"},
    {"fail_when_empty", R"md(Fail the action when discovery returns nothing. Default `false`: an empty result is
an empty loop rather than an error, since a service legitimately scaled to zero is no
failure. Set `true` where "no members" means something is broken.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(Discover,
                    DISCOVER_FIELDS, .module_name("discover").doc(kDiscoverDoc).docs(kDiscoverFieldDocs))

}  // namespace corvane::config
