#include "config/types/interface_contract.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(InterfaceContract, INTERFACE_CONTRACT_FIELDS)

}  // namespace corvane::config
