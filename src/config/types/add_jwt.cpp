/*
 * Supplies the record information for AddJWT from its field list.
 */
#include "config/types/add_jwt.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(AddJWT, ADD_JWT_FIELDS)

}  // namespace corvane::config
