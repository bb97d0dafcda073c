#include "config/types/ws_publish.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(WsPublish, WS_PUBLISH_FIELDS)

}  // namespace corvane::config
