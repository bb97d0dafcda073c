#include "http_client/answer_hold.hpp"

#include <algorithm>
#include <string>

#include "core/env_settings.hpp"
#include "core/input_bound.hpp"
#include "core/owner_bound.hpp"

namespace corvane::http_client {

namespace {

constexpr std::uint64_t kBoundMultiple = 16;

// Never destroyed: a run's data may give its bytes back while the process exits.
core::OwnerBound& answers_in_flight() {
  static auto* bound =
      new core::OwnerBound(answer_bytes_bound(), answer_bytes_share(),
                           core::OwnerBound::PerClient{answer_bytes_client_share()});
  return *bound;
}

// A quarter of what the share is part of, never less than one answer's bound.
std::uint64_t quarter_of(std::uint64_t whole) {
  return std::max(whole / 4, std::min(core::node_input_bound(), whole));
}

// Whether `client` is one of an organization's clients (or of the runs without one), whose
// answers hold within their organization's share; the node's clients hold within the node's.
bool of_an_organization(const Owner& client) {
  return client.kind() == Owner::Kind::Client && client.within_kind() != Owner::Kind::Node;
}

}  // namespace

std::uint64_t answer_bytes_bound() {
  static const std::uint64_t bound = [] {
    const std::uint64_t input = core::node_input_bound();
    const std::uint64_t fallback = input > UINT64_MAX / kBoundMultiple
                                       ? UINT64_MAX
                                       : input * kBoundMultiple;
    return env::env_usize("CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT", fallback);
  }();
  return bound;
}

std::uint64_t answer_bytes_share() { return quarter_of(answer_bytes_bound()); }

std::uint64_t answer_bytes_client_share() { return quarter_of(answer_bytes_share()); }

std::uint64_t paged_answer_bound() {
  static const std::uint64_t bound =
      env::env_usize("CORVANE__HTTP_PAGED_ANSWER_BYTES", core::node_input_bound());
  return bound;
}

HttpFailure answer_refused() {
  return other_failure(
      "answer refused: the answers this node holds at once would pass its bound of " +
      std::to_string(answer_bytes_bound()) + " bytes, of which one client holds at most " +
      std::to_string(answer_bytes_share()) + " (CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT)");
}

HttpFailure answer_refused(const Owner& client) {
  if (!of_an_organization(client)) return answer_refused();
  return other_failure(
      "answer refused: the answers this node holds at once would pass its bound of " +
      std::to_string(answer_bytes_bound()) + " bytes, of which one organization holds at most " +
      std::to_string(answer_bytes_share()) + " and one client of it " +
      std::to_string(answer_bytes_client_share()) + " (CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT)");
}

HttpFailure paged_answer_too_large(std::uint64_t bound) {
  return other_failure("paged answer larger than " + std::to_string(bound) +
                       " bytes, its pages together (CORVANE__HTTP_PAGED_ANSWER_BYTES)");
}

AnswerHold::AnswerHold(Owner client) : held_(answers_in_flight(), std::move(client)) {}

std::optional<HttpFailure> AnswerHold::grow_to(std::uint64_t bytes) {
  if (bytes > call_bound_) return paged_answer_too_large(call_bound_);
  if (!held_.grow_to(bytes)) return answer_refused(held_.owner());
  return std::nullopt;
}

}  // namespace corvane::http_client
