#include "config/types/command_parse.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CommandRegex, COMMAND_REGEX_FIELDS)
CORVANE_RECORD_INFO(CommandParse, COMMAND_PARSE_FIELDS)

}  // namespace corvane::config
