#pragma once
// Settings of a MongoDB document operation: the `document_operation` key of an action.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

#define DOCUMENT_OPERATION_FIELDS(F)                                                               \
  F(std::string, database, )                                                                       \
  F(std::string, collection, )                                                                     \
  F(std::string, operation, .example(R"("find")").example(R"("findOne")")                          \
    .example(R"("findOneAndDelete")").example(R"("findOneAndReplace")").example(R"("insertOne")")  \
    .example(R"("insertMany")").example(R"("updateOne")").example(R"("updateMany")")               \
    .example(R"("deleteOne")").example(R"("deleteMany")").example(R"("aggregate")"))               \
  F(std::optional<boost::json::value>, filter, .presence(Presence::NullWhenAbsent))                \
  F(std::optional<boost::json::value>, pipeline, .presence(Presence::NullWhenAbsent))              \
  F(std::optional<boost::json::value>, insert, .omit_when_absent())                                \
  F(std::optional<boost::json::value>, delete_, .key("delete")                                     \
    .omit_when_absent())                                                                           \
  F(std::optional<boost::json::value>, update, .omit_when_absent())                                \
  F(std::optional<boost::json::value>, options,                                                    \
    .omit_when_absent())
struct DocumentOperation {
  CORVANE_RECORD_FIELDS(DOCUMENT_OPERATION_FIELDS)
  bool operator==(const DocumentOperation&) const = default;
};

}  // namespace corvane::config
