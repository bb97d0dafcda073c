#include "config/types/google.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Google, GOOGLE_FIELDS, .module_name("google"))

}  // namespace corvane::config
