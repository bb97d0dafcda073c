/*
 * Defines the response block's record info and two writers that put the block, or just its log
 * list, into a serializer the caller has already opened.
 */
#include "config/types/interface_response.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(InterfaceResponse, INTERFACE_RESPONSE_FIELDS)

WriteStatus write_interface_response(Serializer& yaml,
                                     const std::optional<InterfaceResponse>& response) {
  return write_value(yaml, response);
}

WriteStatus serialize_interface_logs_to_yaml(Serializer& yaml,
                                             const std::optional<std::vector<InterfaceLog>>& logs) {
  // The key goes out even when there is no list, giving `logs` with null, whereas the `logs` field
  // of the whole block is left out when absent. The caller must have a mapping open.
  if (auto st = yaml.key("logs"); !st) return st;
  return write_value(yaml, logs);
}

}  // namespace corvane::config
