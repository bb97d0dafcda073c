#pragma once
// Whether a statement writes: SQLite sends writes to its single writer and reads to its readers.

#include <string_view>

namespace corvane::databases {

// Leading blanks and comments are skipped; SELECT and EXPLAIN read; a WITH clause reads unless
// any word of the rest is INSERT, UPDATE, DELETE, MERGE or REPLACE (a word is a run of the
// letters A to Z, wherever it stands); anything else, the empty text included, writes.
bool is_write_statement(std::string_view sql);

}  // namespace corvane::databases
