#include "transform_formats/decode_bounds.hpp"

#include "core/owner_bound.hpp"

namespace corvane::transform_formats {

namespace {

// Keeps a product of a huge setting and a multiple from wrapping.
std::uint64_t times(std::uint64_t bound, std::uint64_t multiple) {
  return bound > UINT64_MAX / multiple ? UINT64_MAX : bound * multiple;
}

}  // namespace

namespace {

// Never destroyed: a decode on a blocking thread may give its bytes back while the process exits.
// An organization's clients hold within its share, each of them the whole of it: a client's one
// decode may build a whole part, which is the share.
core::OwnerBound& decoded_in_flight() {
  static auto* bound =
      new core::OwnerBound(decoded_in_flight_bound(), decoded_in_flight_share(),
                           core::OwnerBound::PerClient{decoded_in_flight_share()});
  return *bound;
}

}  // namespace

std::uint64_t decoded_in_flight_bound() {
  return times(node_input_bound(), kInFlightMultiple);
}

std::uint64_t decoded_in_flight_share() { return times(node_input_bound(), kPartMultiple); }

DecodedBytes::DecodedBytes(Owner client)
    : core::HeldBytes(decoded_in_flight(), std::move(client)) {}

std::string decoded_in_flight_refusal(const Owner& client) {
  const bool of_an_organization =
      client.kind() == Owner::Kind::Client && client.within_kind() != Owner::Kind::Node;
  return "decoding refused: the data this node decodes at once would pass its bound of " +
         std::to_string(decoded_in_flight_bound()) + " bytes, of which one " +
         (of_an_organization ? "organization" : "client") + " holds at most " +
         std::to_string(decoded_in_flight_share()) + " (" + std::to_string(kInFlightMultiple) +
         " and " + std::to_string(kPartMultiple) +
         " times the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)";
}

DecodeBounds decode_bounds(std::uint64_t input_bound) {
  DecodeBounds bounds;
  bounds.input_bound = input_bound;
  bounds.part = times(input_bound, kPartMultiple);
  bounds.input = times(input_bound, kInputMultiple);
  bounds.kept = times(input_bound, kKeptMultiple);
  return bounds;
}

std::string bound_origin(std::uint64_t multiple) {
  return std::to_string(multiple) + " times the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES";
}

std::string describe_bound(std::uint64_t bytes, std::uint64_t multiple) {
  return std::to_string(bytes) + " bytes (" + bound_origin(multiple) + ")";
}

std::string reading_time_refusal(unsigned seconds) {
  return "reading it took longer than " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") + " (CORVANE__DOCUMENT_READER_SECONDS)";
}

}  // namespace corvane::transform_formats
