/*
 * Documents the settings of reading a state key and attaches the texts to the StateGet record
 * under module `state`.
 */
#include "config/types/state_get.hpp"

namespace corvane::config {

namespace {

// Rows use the document's names, so `namespace`, not the member's `namespace_`.
constexpr std::pair<std::string_view, std::string_view> kStateGetFieldDocs[] = {
    {"key", "The state key."},
    {"namespace", "Namespace of the key. Default: the config's name."},
    {"default", "The value returned when the key is absent or expired."},
};

}  // namespace

CORVANE_RECORD_INFO(StateGet, STATE_GET_FIELDS, .module_name("state").docs(kStateGetFieldDocs))

}  // namespace corvane::config
