#pragma once
// Settings of a MongoDB document operation: the `document_operation` key of an action. The JSON
// inputs are never resolved as configuration values: the database connector resolves their
// run-time markers inside the parsed values (databases/mongodb/document_inputs.hpp).

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

#define DOCUMENT_OPERATION_FIELDS(F)                                                               \
  F(std::string, database, .doc("The MongoDB database on the action's connection"))                \
  F(std::string, collection, .doc("The collection to operate on"))                                 \
  F(std::string, operation, .doc("The operation by name, such as find, insertOne or aggregate"))   \
  F(std::optional<boost::json::value>, filter, .presence(Presence::NullWhenAbsent)                 \
    .resolution(Resolution::Never).doc("Query selector of the read, update and delete operations"))\
  F(std::optional<boost::json::value>, pipeline, .presence(Presence::NullWhenAbsent)               \
    .resolution(Resolution::Never).doc("Stages of an aggregate"))                                  \
  F(std::optional<boost::json::value>, insert, .omit_when_absent().resolution(Resolution::Never)   \
    .doc("Document or documents to insert"))                                                       \
  F(std::optional<boost::json::value>, delete_, .key("delete").omit_when_absent()                  \
    .resolution(Resolution::Never).doc("Payload of the delete operations"))                        \
  F(std::optional<boost::json::value>, update, .omit_when_absent().resolution(Resolution::Never)   \
    .doc("Update document, operators included"))                                                   \
  F(std::optional<boost::json::value>, options, .omit_when_absent().resolution(Resolution::Never)  \
    .doc("Driver options passed to the operation"))
struct DocumentOperation {
  CORVANE_RECORD_FIELDS(DOCUMENT_OPERATION_FIELDS)
  bool operator==(const DocumentOperation&) const = default;
};

}  // namespace corvane::config
