#pragma once
// Settings of the metric step: the `emit_metric` key of an action.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

enum class MetricType { Counter, Gauge, Histogram };

extern const SchemaDocs metric_type_schema;
template <>
inline const WordEnum word_enum<MetricType>{"MetricType", {"counter", "gauge", "histogram"},
    &metric_type_schema};

#define EMIT_METRIC_FIELDS(F)                                                                      \
  F(std::string, name, )                                                                           \
  F(MetricType, metric_type,                                                                       \
    .key("type").default_value(MetricType::Counter).schema_default())                              \
  F(std::optional<boost::json::value>, value,                                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<NameMap<boost::json::value>>, labels,                                            \
    .omit_when_absent())
struct EmitMetric {
  CORVANE_RECORD_FIELDS(EMIT_METRIC_FIELDS)
  bool operator==(const EmitMetric&) const = default;
};

}  // namespace corvane::config
