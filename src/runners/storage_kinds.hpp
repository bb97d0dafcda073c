#pragma once
// The dispatch rows of the object-storage kinds: `aws` (S3) and `google` (Cloud Storage and
// Google tokens). Each hands its block and the configuration's global settings to the executor
// of src/object_storage/ and stores what comes back: the value as the action's data, a failure
// text as its error (data left as it was). The managed run modes refuse the sources that would
// reach the node's own identity or files.

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_aws_kind(Attempt& attempt);
boost::asio::awaitable<void> run_google_kind(Attempt& attempt);

}  // namespace corvane::runners
