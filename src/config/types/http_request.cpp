#include "config/types/http_request.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(HttpRequest, HTTP_REQUEST_FIELDS)

}  // namespace corvane::config
