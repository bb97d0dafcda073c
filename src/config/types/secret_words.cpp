/*
 * Defines the documentation objects, without descriptions, that both word lists point to.
 */
#include "config/types/secret_words.hpp"

namespace corvane::config {

const SchemaDocs secret_kind_schema{
    "secrets",
    {},
    {}};

const SchemaDocs secret_format_schema{
    "secrets",
    {},
    {}};

}  // namespace corvane::config
