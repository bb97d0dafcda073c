/*
 * Registers the CommandRegex and CommandParse records under the module name `command`.
 */
#include "config/types/command_parse.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CommandRegex, COMMAND_REGEX_FIELDS, .module_name("command"))
CORVANE_RECORD_INFO(CommandParse, COMMAND_PARSE_FIELDS, .module_name("command"))

}  // namespace corvane::config
