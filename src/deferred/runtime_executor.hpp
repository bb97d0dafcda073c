#pragma once
// Background tasks of this library (detached runs, stream forwarders) start on the runtime's own
// executor, not on the strand of the run or request that starts them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::deferred {

inline boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& current) {
  auto& io = boost::asio::query(current, boost::asio::execution::context);
  return static_cast<boost::asio::io_context&>(io).get_executor();
}

}  // namespace corvane::deferred
