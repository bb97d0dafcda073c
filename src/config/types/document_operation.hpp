#pragma once
// Settings of a MongoDB document operation: the `document_operation` key of an action.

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
    .doc("Query selector of the read, update and delete operations"))                              \
  F(std::optional<boost::json::value>, pipeline, .presence(Presence::NullWhenAbsent)               \
    .doc("Stages of an aggregate"))                                                                \
  F(std::optional<boost::json::value>, insert, .omit_when_absent()                                 \
    .doc("Document or documents to insert"))                                                       \
  F(std::optional<boost::json::value>, delete_, .key("delete")                                     \
    .omit_when_absent().doc("Payload of the delete operations"))                                   \
  F(std::optional<boost::json::value>, update, .omit_when_absent()                                 \
    .doc("Update document, operators included"))                                                   \
  F(std::optional<boost::json::value>, options,                                                    \
    .omit_when_absent().doc("Driver options passed to the operation"))
struct DocumentOperation {
  CORVANE_RECORD_FIELDS(DOCUMENT_OPERATION_FIELDS)
  bool operator==(const DocumentOperation&) const = default;
};

}  // namespace corvane::config
