#include "config/types/create_token.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CreateToken, CREATE_TOKEN_FIELDS, .module_name("google"))

}  // namespace corvane::config
