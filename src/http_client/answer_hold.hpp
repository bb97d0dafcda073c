#pragma once
// The answer bytes the node holds at once, every HTTP action's call counted: a call's answers
// hold their body bytes as they arrive, of the node's bound (CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT,
// 16 times the node's input bound when unset), of their organization's share of it (a quarter of
// it, never less than one answer's bound) and of their client's share of that (a quarter again,
// never less than one answer's bound), until the last holder of the hold lets go: the run that
// keeps the answer as an action's data, else the call itself. A self-hosted node is one owner
// that may take the whole bound, each of its clients an organization's share. A paged call's pages
// hold into one hold, bounded together too (CORVANE__HTTP_PAGED_ANSWER_BYTES, the node's input
// bound when unset).

#include <cstdint>
#include <limits>
#include <optional>

#include "core/held_bytes.hpp"
#include "core/owner.hpp"
#include "http_client/http_failure.hpp"

namespace corvane::http_client {

class AnswerHold {
 public:
  // Of `client`'s share (a run's client: Owner::client_of; the node's own calls: the node).
  explicit AnswerHold(Owner client);

  // Bounds what the hold may reach in all: a paged call's pages together.
  void bound_call(std::uint64_t bytes) { call_bound_ = bytes; }
  // Holds `bytes` in all; the call's failure, holding what it held, when that passes the call's
  // bound (paged_answer_too_large) or the client's share, its organization's or the node's bound
  // has no room (answer_refused).
  std::optional<HttpFailure> grow_to(std::uint64_t bytes);
  // Gives back what it holds past `bytes` (what an answer's declared length took and its body
  // did not bring).
  void shrink_to(std::uint64_t bytes) { held_.shrink_to(bytes); }
  std::uint64_t held() const { return held_.held(); }

 private:
  core::HeldBytes held_;
  std::uint64_t call_bound_ = std::numeric_limits<std::uint64_t>::max();
};

// The node's bound of answer bytes held at once, one organization's share of it (a self-hosted
// node's client's too), one client's share of an organization's, and the bound of a paged call's
// pages together; each read once.
std::uint64_t answer_bytes_bound();
std::uint64_t answer_bytes_share();
std::uint64_t answer_bytes_client_share();
std::uint64_t paged_answer_bound();

// "answer refused: the answers this node holds at once would pass its bound of 268435456
// bytes, of which one client holds at most 67108864 (CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT)".
HttpFailure answer_refused();
// The refusal of `client`'s call: for a client of an organization (or of runs without one) "...
// of which one organization holds at most 67108864 and one client of it 16777216
// (CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT)", else answer_refused().
HttpFailure answer_refused(const Owner& client);
// "paged answer larger than 16777216 bytes, its pages together
// (CORVANE__HTTP_PAGED_ANSWER_BYTES)" for a call bound of `bound`.
HttpFailure paged_answer_too_large(std::uint64_t bound);

}  // namespace corvane::http_client
