#include "config/types/only_new.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(OnlyNew, ONLY_NEW_FIELDS)

}  // namespace corvane::config
