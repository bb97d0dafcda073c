#include "config/types/capture.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CaptureWindow, CAPTURE_WINDOW_FIELDS)

}  // namespace corvane::config
