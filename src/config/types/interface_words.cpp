/*
 * Holds the schema texts for the words of `respond`, kept apart from the word list itself.
 */
#include "config/types/interface_words.hpp"

namespace corvane::config {

// The texts pair with the words by position, `complete` first and `early` second, so reordering
// one list means reordering the other.
const SchemaDocs respond_schema{
    "",
    "When the HTTP response is sent relative to the work.",
    {R"md(Answer once every action has finished. The default, and what every config does today.)md",
     "Answer immediately and keep running. See [`Interface::respond`]."}};

}  // namespace corvane::config
