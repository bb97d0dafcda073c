#pragma once
// The run-time markers of a document operation's inputs (`filter`, `pipeline`, `insert`, `delete`,
// `update`, `options`), resolved so that request data cannot rewrite the operation:
// - an input given as a string of JSON text is read as JSON first and its markers are resolved
//   inside the values it holds, never by substitution into the text; such text must be JSON as
//   written (a marker stands inside a JSON string, where a whole marker keeps the type of what it
//   names);
// - in `filter`, `delete`, `update` and `pipeline`, a value that a marker brings may not hold a
//   member name beginning with "$" (an operator such as {"$ne": null}), unless the marker is the
//   whole input: the configuration then hands the whole query to the caller on purpose.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "config/types/document_operation.hpp"
#include "databases/statement.hpp"

namespace corvane::databases {

boost::asio::awaitable<std::expected<config::DocumentOperation, std::string>>
resolve_document_inputs(config::DocumentOperation operation, MarkerResolver markers);

}  // namespace corvane::databases
