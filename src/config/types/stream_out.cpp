#include "config/types/stream_out.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(StreamOut, STREAM_OUT_FIELDS)

}  // namespace corvane::config
