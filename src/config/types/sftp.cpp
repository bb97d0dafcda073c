#include "config/types/sftp.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Sftp, SFTP_FIELDS)

}  // namespace corvane::config
