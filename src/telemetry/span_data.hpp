#pragma once
// The record of one span as it is kept while recording and handed to the exporter once ended.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "telemetry/span_context.hpp"

namespace corvane::telemetry {

using AttributeValue = std::variant<bool, std::int64_t, double, std::string>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

// Numbers follow the OTLP wire values.
enum class SpanKind : std::uint8_t {
  Internal = 1,
  Server = 2,
  Client = 3,
  Producer = 4,
  Consumer = 5
};
enum class StatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct SpanEvent {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::uint32_t dropped_attributes = 0;
};

struct SpanLink {
  SpanContext context;
  std::vector<Attribute> attributes;
  std::uint32_t dropped_attributes = 0;
};

// At most this many attributes, events and links per span, and attributes per event or link.
struct SpanLimits {
  std::size_t attributes = 128;
  std::size_t events = 128;
  std::size_t links = 128;
  std::size_t attributes_per_event = 128;
  std::size_t attributes_per_link = 128;
};

struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};  // zero for a root span
  bool parent_remote = false;
  std::string scope;  // the instrumentation scope that created the span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  std::vector<SpanLink> links;
  std::uint32_t dropped_links = 0;
  StatusCode status = StatusCode::Unset;
  std::string status_message;  // kept for Error only
};

// Sets `key` (replacing an earlier value of that key) unless the list is full, which counts a drop.
void set_attribute(std::vector<Attribute>& list, std::uint32_t& dropped, std::size_t limit,
                   std::string_view key, AttributeValue value);

}  // namespace corvane::telemetry
