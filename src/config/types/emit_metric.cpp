#include "config/types/emit_metric.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kEmitMetricFieldDocs[] = {
    {"name", "The metric's name; it must be a valid Prometheus metric name."},
    {"type", "The kind of metric. Default `counter`."},
    {"value", R"md(The value to record. Required for `gauge` and `histogram`; a counter is incremented
by 1 when it is omitted. A literal number or an interpolation expression such as
`a|ActionName::field|`; a number resolved through interpolation keeps its type,
without parsing a string.)md"},
    {"labels", R"md(User-defined labels. The labels `config`, `interface` and `action` are always attached
automatically. Label values accept interpolation expressions; the resolved values are
converted to strings when the metric is emitted, since Prometheus labels must be
strings.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(EmitMetric, EMIT_METRIC_FIELDS, .docs(kEmitMetricFieldDocs))

const SchemaDocs metric_type_schema{
    "",
    "Metric type for `emit_metric` actions.",
    {}};

}  // namespace corvane::config
