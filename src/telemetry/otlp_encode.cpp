#include "telemetry/otlp_encode.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "telemetry/protobuf_writer.hpp"

namespace corvane::telemetry {

namespace {

// Field numbers of opentelemetry/proto/trace/v1/trace.proto and common/v1/common.proto.
namespace field {
constexpr std::uint32_t kResourceSpans = 1;
constexpr std::uint32_t kResource = 1, kScopeSpans = 2;
constexpr std::uint32_t kResourceAttributes = 1;
constexpr std::uint32_t kScope = 1, kSpans = 2;
constexpr std::uint32_t kScopeName = 1, kScopeVersion = 2;
constexpr std::uint32_t kTraceId = 1, kSpanId = 2, kTraceState = 3, kParentSpanId = 4, kName = 5,
                        kKind = 6, kStart = 7, kEnd = 8, kAttributes = 9, kDroppedAttributes = 10,
                        kEvents = 11, kDroppedEvents = 12, kLinks = 13, kDroppedLinks = 14,
                        kStatus = 15, kFlags = 16;
constexpr std::uint32_t kEventTime = 1, kEventName = 2, kEventAttributes = 3,
                        kEventDroppedAttributes = 4;
constexpr std::uint32_t kLinkTraceId = 1, kLinkSpanId = 2, kLinkTraceState = 3,
                        kLinkAttributes = 4, kLinkDroppedAttributes = 5, kLinkFlags = 6;
constexpr std::uint32_t kStatusMessage = 2, kStatusCode = 3;
constexpr std::uint32_t kKey = 1, kValue = 2;
constexpr std::uint32_t kString = 1, kBool = 2, kInt = 3, kDouble = 4;
}  // namespace field

// Span and link flags: the W3C trace flags in bits 0-7, then "is-remote is known" and
// "is remote" (for a span, whether its parent is remote).
constexpr std::uint32_t kHasIsRemote = 0x100;
constexpr std::uint32_t kIsRemote = 0x200;

template <std::size_t N>
std::string_view id_bytes(const std::array<std::uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

ProtobufWriter any_value(const AttributeValue& value) {
  ProtobufWriter out;
  // A oneof member is written even when it holds its type's default, so the kind survives.
  if (const auto* b = std::get_if<bool>(&value)) {
    out.varint(field::kBool, *b ? 1 : 0);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out.varint(field::kInt, static_cast<std::uint64_t>(*i));
  } else if (const auto* d = std::get_if<double>(&value)) {
    out.double_value(field::kDouble, *d);
  } else {
    out.bytes(field::kString, std::get<std::string>(value));
  }
  return out;
}

void write_attributes(ProtobufWriter& out, std::uint32_t number,
                      const std::vector<Attribute>& attributes) {
  for (const auto& attribute : attributes) {
    ProtobufWriter key_value;
    key_value.bytes(field::kKey, attribute.key);
    key_value.message(field::kValue, any_value(attribute.value));
    out.message(number, key_value);
  }
}

void write_count(ProtobufWriter& out, std::uint32_t number, std::uint32_t count) {
  if (count != 0) out.varint(number, count);
}

ProtobufWriter encode_span(const SpanData& span) {
  ProtobufWriter out;
  out.bytes(field::kTraceId, id_bytes(span.context.trace_id));
  out.bytes(field::kSpanId, id_bytes(span.context.span_id));
  if (!span.context.trace_state.empty()) out.bytes(field::kTraceState, span.context.trace_state);
  if (!is_zero(span.parent_span_id)) out.bytes(field::kParentSpanId, id_bytes(span.parent_span_id));
  out.bytes(field::kName, span.name);
  out.varint(field::kKind, static_cast<std::uint64_t>(span.kind));
  out.fixed64(field::kStart, span.start_unix_nano);
  out.fixed64(field::kEnd, span.end_unix_nano);
  write_attributes(out, field::kAttributes, span.attributes);
  write_count(out, field::kDroppedAttributes, span.dropped_attributes);
  for (const auto& event : span.events) {
    ProtobufWriter encoded;
    encoded.fixed64(field::kEventTime, event.time_unix_nano);
    encoded.bytes(field::kEventName, event.name);
    write_attributes(encoded, field::kEventAttributes, event.attributes);
    write_count(encoded, field::kEventDroppedAttributes, event.dropped_attributes);
    out.message(field::kEvents, encoded);
  }
  write_count(out, field::kDroppedEvents, span.dropped_events);
  for (const auto& link : span.links) {
    ProtobufWriter encoded;
    encoded.bytes(field::kLinkTraceId, id_bytes(link.context.trace_id));
    encoded.bytes(field::kLinkSpanId, id_bytes(link.context.span_id));
    if (!link.context.trace_state.empty()) {
      encoded.bytes(field::kLinkTraceState, link.context.trace_state);
    }
    write_attributes(encoded, field::kLinkAttributes, link.attributes);
    write_count(encoded, field::kLinkDroppedAttributes, link.dropped_attributes);
    encoded.fixed32(field::kLinkFlags, link.context.trace_flags | kHasIsRemote |
                                           (link.context.remote ? kIsRemote : 0));
    out.message(field::kLinks, encoded);
  }
  write_count(out, field::kDroppedLinks, span.dropped_links);
  if (span.status != StatusCode::Unset) {
    ProtobufWriter status;
    if (!span.status_message.empty()) status.bytes(field::kStatusMessage, span.status_message);
    status.varint(field::kStatusCode, static_cast<std::uint64_t>(span.status));
    out.message(field::kStatus, status);
  }
  out.fixed32(field::kFlags,
              span.context.trace_flags | kHasIsRemote | (span.parent_remote ? kIsRemote : 0));
  return out;
}

}  // namespace

std::string encode_export_request(const Resource& resource, std::span<const SpanData> spans) {
  std::vector<std::string_view> scopes;
  for (const auto& span : spans) {
    if (std::find(scopes.begin(), scopes.end(), span.scope) == scopes.end()) {
      scopes.push_back(span.scope);
    }
  }

  ProtobufWriter resource_spans;
  ProtobufWriter encoded_resource;
  write_attributes(encoded_resource, field::kResourceAttributes, resource);
  resource_spans.message(field::kResource, encoded_resource);
  for (const auto scope : scopes) {
    ProtobufWriter scope_spans;
    ProtobufWriter encoded_scope;
    encoded_scope.bytes(field::kScopeName, scope);
    encoded_scope.bytes(field::kScopeVersion, kServiceVersion);
    scope_spans.message(field::kScope, encoded_scope);
    for (const auto& span : spans) {
      if (span.scope == scope) scope_spans.message(field::kSpans, encode_span(span));
    }
    resource_spans.message(field::kScopeSpans, scope_spans);
  }

  ProtobufWriter request;
  request.message(field::kResourceSpans, resource_spans);
  return std::move(request).data();
}

}  // namespace corvane::telemetry
