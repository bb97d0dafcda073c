/*
 * Turns the outcome of an abandoned statement into fixed text and carries it in an exception whose
 * error code is Asio's operation_aborted.
 */
#include "core/statement_given_up.hpp"

#include <boost/asio/error.hpp>

namespace corvane::core {

std::string_view given_up_text(GivenUp outcome) {
  switch (outcome) {
    case GivenUp::Cancelled:
      return "the statement was cancelled in the database and nothing of it was committed";
    case GivenUp::Completed:
      return "the statement had completed before it could be cancelled and what it wrote was "
             "committed";
    case GivenUp::Unknown:
      break;
  }
  return "the statement could not be confirmed cancelled in the database: whether it committed "
         "is unknown";
}

StatementGivenUp::StatementGivenUp(GivenUp outcome)
    : boost::system::system_error(boost::asio::error::operation_aborted), outcome_(outcome) {}

// data() serves as a C string only because each view from given_up_text covers a whole literal,
// null-terminated and alive for the process.
const char* StatementGivenUp::what() const noexcept { return given_up_text(outcome_).data(); }

}  // namespace corvane::core
