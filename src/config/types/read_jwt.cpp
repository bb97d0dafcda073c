/*
 * Attaches the ReadJWT field list to its record information, without texts.
 */
#include "config/types/read_jwt.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(ReadJWT, READ_JWT_FIELDS)

}  // namespace corvane::config
