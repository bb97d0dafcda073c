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
  F(std::string, database, .required_setting("document_operation.database"))                       \
  F(std::string, collection, .required_setting("document_operation.collection"))                   \
  F(std::string, operation, .example(R"("find")").example(R"("findOne")")                          \
    .example(R"("findOneAndDelete")").example(R"("findOneAndReplace")").example(R"("insertOne")")  \
    .example(R"("insertMany")").example(R"("updateOne")").example(R"("updateMany")")               \
    .example(R"("deleteOne")").example(R"("deleteMany")").example(R"("aggregate")"))               \
  F(std::optional<boost::json::value>, filter, .presence(Presence::NullWhenAbsent)                 \
    .resolution(Resolution::Never))                                                                \
  F(std::optional<boost::json::value>, pipeline, .presence(Presence::NullWhenAbsent)               \
    .resolution(Resolution::Never))                                                                \
  F(std::optional<boost::json::value>, insert, .omit_when_absent().resolution(Resolution::Never))  \
  F(std::optional<boost::json::value>, delete_, .key("delete").omit_when_absent()                  \
    .resolution(Resolution::Never))                                                                \
  F(std::optional<boost::json::value>, update, .omit_when_absent().resolution(Resolution::Never))  \
  F(std::optional<boost::json::value>, options, .omit_when_absent().resolution(Resolution::Never))
struct DocumentOperation {
  CORVANE_RECORD_FIELDS(DOCUMENT_OPERATION_FIELDS)
  bool operator==(const DocumentOperation&) const = default;
};

}  // namespace corvane::config
