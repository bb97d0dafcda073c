// MongoDB document operations against the loopback wire-protocol peer: connecting, the eleven
// operations with their options and result shapes, the messages of bad input, and run-time
// markers in the inputs.

#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/action.hpp"
#include "config/types/database.hpp"
#include "config/types/document_operation.hpp"
#include "databases/mongo_peer.hpp"
#include "databases/mongodb/document_inputs.hpp"
#include "databases/mongodb/mongo_connect.hpp"
#include "databases/organization_connections.hpp"
#include "databases/statement.hpp"
#include "support.hpp"

namespace corvane::databases {
namespace {

using testing::MongoPeer;
using testing::action_of;
using testing::run;
namespace json = boost::json;

config::Database mongo_entry(std::string conn_string) {
  config::Database db;
  db.driver = "mongodb";
  db.conn_string = std::move(conn_string);
  return db;
}

// An operation on "app.items" with the inputs of a JSON object.
config::DocumentOperation operation(std::string name, std::string_view inputs = "{}") {
  config::DocumentOperation op;
  op.database = "app";
  op.collection = "items";
  op.operation = std::move(name);
  const auto given = json::parse(inputs).as_object();
  auto take = [&](const char* key, std::optional<json::value>& field) {
    if (const auto* v = given.if_contains(key)) field = *v;
  };
  take("filter", op.filter);
  take("pipeline", op.pipeline);
  take("insert", op.insert);
  take("delete", op.delete_);
  take("update", op.update);
  take("options", op.options);
  return op;
}

std::string text(const std::expected<json::value, std::string>& r) {
  return r ? json::serialize(*r) : "error: " + r.error();
}

// A member of a recorded command, as libbson's canonical Extended JSON writes it.
std::string member(const json::value& command, std::string_view key) {
  const auto* v = command.as_object().if_contains(key);
  return v ? json::serialize(*v) : "absent";
}

class MongoOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = run(connect_mongodb(mongo_entry(peer.url()), RunMode::Cli));
    ASSERT_TRUE(connected) << connected.error();
    client = std::move(*connected);
    peer.insert("app.items",
                R"([{"_id":1,"k":"a"},{"_id":2,"k":"b"},{"_id":3,"k":"a"},{"_id":4,"k":"c"},)"
                R"({"_id":5,"k":"a"},{"_id":6,"k":"d"},{"_id":7,"k":"a"}])");
  }

  std::string exec(std::string name, std::string_view inputs = "{}") {
    return text(run(execute_document_operation(client, operation(std::move(name), inputs))));
  }

  json::value last(std::string_view name) {
    auto all = peer.commands(name);
    if (all.empty()) return json::object{};
    return all.back();
  }

  MongoPeer peer;
  MongoClient client;
};

TEST_F(MongoOps, FindReadsEveryDocumentAndTakesOnlyTypedOptions) {
  EXPECT_EQ(exec("find", R"({"filter":{"k":"a"}})"),
            R"([{"_id":1,"k":"a"},{"_id":3,"k":"a"},{"_id":5,"k":"a"},{"_id":7,"k":"a"}])");
  EXPECT_EQ(exec("find", R"({"filter":{"k":"zzz"}})"), "[]");
  EXPECT_EQ(exec("find", R"({"filter":"{}"})"),
            exec("find", R"({"filter":{}})"));  // JSON text works like the object

  EXPECT_EQ(exec("find", R"({"filter":{},"options":{"limit":5,"skip":1,"sort":{"k":-1}}})"),
            R"([{"_id":2,"k":"b"},{"_id":3,"k":"a"},{"_id":4,"k":"c"},{"_id":5,"k":"a"},)"
            R"({"_id":6,"k":"d"}])");
  auto sent = last("find");
  EXPECT_EQ(member(sent, "limit"), R"({"$numberLong":"5"})");
  EXPECT_EQ(member(sent, "skip"), R"({"$numberLong":"1"})");
  EXPECT_EQ(member(sent, "sort"), R"({"k":{"$numberLong":"-1"}})");
  EXPECT_EQ(member(sent, "projection"), "absent");  // find does not read it

  // Options of another type are ignored without a message.
  for (const char* options :
       {R"({"limit":"5"})", R"({"limit":5.0})", R"({"limit":{"$numberInt":"5"}})",
        R"({"sort":"{\"k\":1}","projection":{"k":1}})", R"("{\"limit\":\"5\"}")"}) {
    const std::string inputs = std::string(R"({"filter":{},"options":)") + options + "}";
    auto result = run(execute_document_operation(client, operation("find", inputs)));
    ASSERT_TRUE(result) << options << ": " << result.error();
    EXPECT_EQ(result->as_array().size(), 7u) << options;
    sent = last("find");
    EXPECT_EQ(member(sent, "limit"), "absent") << options;
    EXPECT_EQ(member(sent, "sort"), "absent") << options;
  }
}

TEST_F(MongoOps, FindOneAndItsOptions) {
  EXPECT_EQ(exec("findOne", R"({"filter":{"k":"c"}})"), R"({"_id":4,"k":"c"})");
  EXPECT_EQ(exec("findOne", R"({"filter":{"k":"none"}})"), "null");
  exec("findOne", R"({"filter":{},"options":{"sort":{"_id":1},"projection":{"k":0},"skip":2,)"
                  R"("limit":3}})");
  auto sent = last("find");
  EXPECT_EQ(member(sent, "projection"), R"({"k":{"$numberLong":"0"}})");
  EXPECT_EQ(member(sent, "sort"), R"({"_id":{"$numberLong":"1"}})");
  EXPECT_EQ(member(sent, "skip"), R"({"$numberLong":"2"})");
  EXPECT_EQ(member(sent, "singleBatch"), "true");
}

TEST_F(MongoOps, AggregateReadsTheCursorToItsEnd) {
  EXPECT_EQ(exec("aggregate", R"({"pipeline":[{"$match":{"k":"a"}}],)"
                              R"("options":{"batch_size":2,"allow_disk_use":true}})"),
            R"([{"_id":1,"k":"a"},{"_id":3,"k":"a"},{"_id":5,"k":"a"},{"_id":7,"k":"a"}])");
  EXPECT_FALSE(peer.commands("getMore").empty());  // the rest came in further batches
  auto sent = last("aggregate");
  EXPECT_EQ(member(sent, "allowDiskUse"), "true");

  // Only the low 32 bits of the batch size are sent.
  exec("aggregate", R"({"pipeline":"[]","options":{"batch_size":4294967301}})");
  EXPECT_EQ(member(last("aggregate").at("cursor"), "batchSize"), R"({"$numberInt":"5"})");

  // A cursor that fails half-way fails the whole operation.
  peer.fail_next_get_more();
  const std::string broken = exec("aggregate", R"({"pipeline":[],"options":{"batch_size":2}})");
  EXPECT_TRUE(broken.starts_with("error: cursor broke (code 43)")) << broken;
}

TEST_F(MongoOps, InsertsAnswerTheIdsTheyWrote) {
  const std::string one = exec("insertOne", R"({"insert":{"k":"new"}})");
  auto answer = json::parse(one);
  const auto& id = answer.at("upserted_id").at("$oid").as_string();
  EXPECT_EQ(id.size(), 24u) << one;
  const auto stored = peer.stored("app.items");
  EXPECT_EQ(json::serialize(stored.back().at("_id")), R"({"$oid":")" + std::string(id) + R"("})");

  EXPECT_EQ(exec("insertOne", R"({"insert":{"_id":"mine"},)"
                              R"("options":{"bypass_document_validation":true}})"),
            R"({"upserted_id":"mine"})");
  EXPECT_EQ(member(last("insert"), "bypassDocumentValidation"), "true");

  EXPECT_EQ(exec("insertMany", R"({"insert":[{"_id":10},{"_id":11},{"_id":12}],)"
                               R"("options":{"ordered":false}})"),
            R"({"inserted_ids":{"0":10,"1":11,"2":12}})");
  EXPECT_EQ(member(last("insert"), "ordered"), "false");
}

TEST_F(MongoOps, AFailingInsertManyKeepsWhatTheServerWrote) {
  const std::string failed = exec("insertMany", R"({"insert":[{"_id":20},{"_id":1},{"_id":21}]})");
  EXPECT_NE(failed.find("E11000 duplicate key error"), std::string::npos) << failed;
  const auto stored = peer.stored("app.items");
  ASSERT_EQ(stored.size(), 8u);  // the first document stays; ordered inserts stop at the error
  EXPECT_EQ(json::serialize(stored.back().at("_id")), R"({"$numberLong":"20"})");
}

TEST_F(MongoOps, UpdatesAnswerCountsAndUpsertedIds) {
  EXPECT_EQ(exec("updateOne", R"({"filter":{"k":"zzz"},"update":{"$set":{"v":1}}})"),
            R"({"upserted_id":null,"matched_count":0,"modified_count":0})");
  EXPECT_EQ(exec("updateOne", R"({"filter":{"_id":99},"update":{"$set":{"v":1}},)"
                              R"("options":{"upsert":true}})"),
            R"({"upserted_id":99,"matched_count":0,"modified_count":0})");
  EXPECT_EQ(exec("updateMany", R"({"filter":{"k":"a"},"update":{"$set":{"v":2}},)"
                               R"("options":{"collation":{"locale":"fr","strength":2}}})"),
            R"({"upserted_id":null,"matched_count":4,"modified_count":4})");
  auto updates = last("update").at("updates").as_array();
  EXPECT_EQ(member(updates.at(0), "multi"), "true");
  EXPECT_EQ(member(updates.at(0), "collation"), R"({"locale":"fr","strength":{"$numberInt":"2"}})");
  // Update pipelines are not supported.
  EXPECT_EQ(exec("updateOne", R"({"filter":{},"update":[{"$set":{"v":1}}]})"),
            R"(error: Expected a JSON object or JSON string, got: [{"$set":{"v":1}}])");
}

TEST_F(MongoOps, DeletesAndFindAndModify) {
  EXPECT_EQ(exec("deleteOne", R"({"delete":{"k":"a"},"filter":{"k":"b"}})"), R"({"deleted":1})");
  EXPECT_EQ(exec("deleteMany", R"({"delete":{"k":"a"}})"), R"({"deleted":3})");
  EXPECT_EQ(exec("findOneAndDelete", R"({"filter":{"k":"c"},"options":{"sort":{"_id":1}}})"),
            R"({"_id":4,"k":"c"})");
  EXPECT_EQ(member(last("findAndModify"), "remove"), "true");
  EXPECT_EQ(member(last("findAndModify"), "sort"), R"({"_id":{"$numberLong":"1"}})");
  EXPECT_EQ(exec("findOneAndDelete", R"({"filter":{"k":"c"}})"), "null");
  EXPECT_EQ(exec("findOneAndReplace", R"({"filter":{"k":"d"},"update":{"k":"e"}})"),
            R"({"_id":6,"k":"d"})");
  EXPECT_EQ(exec("findOne", R"({"filter":{"_id":6}})"), R"({"_id":6,"k":"e"})");
  EXPECT_EQ(exec("findOneAndReplace", R"({"filter":{"_id":50},"update":{"k":"f"},)"
                                      R"("options":{"upsert":true,"projection":{"k":1}}})"),
            "null");
  EXPECT_EQ(member(last("findAndModify"), "upsert"), "true");
  EXPECT_EQ(member(last("findAndModify"), "fields"), R"({"k":{"$numberLong":"1"}})");
}

TEST_F(MongoOps, CollationIsReadOnlyWhereTheOperationTakesIt) {
  const std::size_t before = peer.command_count();
  EXPECT_EQ(exec("deleteOne", R"({"delete":{},"options":{"collation":{"strength":1}}})"),
            "error: Failed to parse collation: missing field `locale`");
  EXPECT_EQ(exec("aggregate", R"({"pipeline":[],"options":{"collation":{"locale":"en",)"
                              R"("caseFirst":"middle"}}})"),
            "error: Failed to parse collation: unknown variant `middle`, expected one of "
            "`upper`, `lower`, `off`");
  EXPECT_EQ(peer.command_count(), before);
  EXPECT_EQ(exec("findOne", R"({"filter":{"_id":2},"options":{"collation":{"strength":1}}})"),
            R"({"_id":2,"k":"b"})");
  EXPECT_EQ(member(last("find"), "collation"), "absent");
}

TEST_F(MongoOps, BadInputIsRefusedBeforeTheServerIsCalled) {
  const std::size_t before = peer.command_count();
  struct Case {
    std::string name;
    std::string inputs;
    std::string expected;
  };
  const Case table[] = {
      {"findone", R"({"filter":{}})", "error: operation 'findone' not supported"},
      {"findone", R"({"options":{}})",
       "error: insert, filter, update, delete or pipeline should be defined"},
      {"find", "{}", "error: insert, filter, update, delete or pipeline should be defined"},
      {"deleteOne", R"({"filter":{}})", "error: deleteOne requires delete to be defined"},
      {"findOneAndReplace", R"({"pipeline":[]})",
       "error: findOneAndReplace requires filter to be defined"},
      {"findOneAndReplace", R"({"filter":{}})",
       "error: findOneAndReplace requires update to be defined"},
      {"aggregate", R"({"filter":{}})", "error: aggregate requires pipeline to be defined"},
      {"insertMany", R"({"insert":{"a":1}})",
       R"(error: Expected a JSON array or JSON string, got: {"a":1})"},
      {"insertMany", R"({"insert":[1]})",
       "error: BSON conversion error: Could not be serialized to Document, got Int64 instead"},
      {"find", R"({"filter":"[1]"})",
       "error: BSON conversion error: Could not be serialized to Document, got Array instead"},
      {"find", R"({"filter":5})", "error: Expected a JSON object or JSON string, got: 5"},
      {"find", R"({"filter":{},"options":[1]})",
       "error: Expected a JSON object or JSON string, got: [1]"},
      {"find", R"({"filter":{"n":9223372036854775808}})",
       "error: BSON conversion error: BSON does not support unsigned integers: "
       "9223372036854775808 is above the largest 64-bit integer"},
  };
  for (const auto& c : table) EXPECT_EQ(exec(c.name, c.inputs), c.expected) << c.inputs;
  EXPECT_TRUE(exec("find", R"({"filter":"{nope"})").starts_with("error: JSON parsing error: "));
  EXPECT_EQ(peer.command_count(), before);
}

TEST_F(MongoOps, ServerErrorsAreTheClientErrorText) {
  peer.fail_next("delete", 2, "bad thing");
  const std::string failed = exec("deleteMany", R"({"delete":{}})");
  EXPECT_TRUE(failed.starts_with("error: bad thing (code 2)")) << failed;
  EXPECT_NE(failed.find("server response: "), std::string::npos) << failed;
}

// An operation its caller gives up on asks the server to end it at the action's limit
// (maxTimeMS), and its caller waits for the driver's end of it: the server's refusal of a
// single-document write left nothing; of a write of many documents a part may have been written.
TEST_F(MongoOps, AGivenUpOperationSaysWhatTheServerDidWithIt) {
  struct Case {
    std::string name;
    std::string inputs;
    core::GivenUp ended;
  };
  const std::vector<Case> cases = {
      {"insertOne", R"({"insert":{"_id":20}})", core::GivenUp::Cancelled},
      {"insertMany", R"({"insert":[{"_id":21},{"_id":22}]})", core::GivenUp::Unknown},
  };
  for (const auto& c : cases) {
    peer.fail_next("insert", 50, "operation exceeded time limit", std::chrono::milliseconds(600));
    EXPECT_EQ(testing::given_up_after(
                  execute_document_operation(client, operation(c.name, c.inputs),
                                             std::chrono::milliseconds(250)),
                  std::chrono::milliseconds(300)),
              c.ended)
        << c.name;
    EXPECT_EQ(member(peer.commands("insert").back(), "maxTimeMS"), R"({"$numberLong":"250"})")
        << c.name;
  }
  // One the driver finished before the caller gave up is its answer, as ever.
  EXPECT_EQ(exec("insertOne", R"({"insert":{"_id":23}})"), R"({"upserted_id":23})");
}

TEST(MongoConnect, RefusalsBeforeAnyTraffic) {
  MongoPeer peer;
  config::Database db;
  db.driver = "mongodb";
  EXPECT_EQ(run(connect_mongodb(db, RunMode::Cli)).error(), "Missing conn_string");
  db.conn_string = peer.url() + "&appname=a|cx_var::name|";
  EXPECT_EQ(run(connect_mongodb(db, RunMode::Cli)).error(), "hosted variable not available yet");
  db.conn_string = "http://127.0.0.1/";
  auto refused = run(connect_mongodb(db, RunMode::Cli));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().starts_with("MongoDB connection failed: ")) << refused.error();
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(MongoConnect, PingFailuresHideThePassword) {
  // A port where nothing listens: the listener is closed again at once.
  std::uint16_t port = 0;
  {
    MongoPeer gone;
    port = gone.port();
  }
  config::Database db = mongo_entry("mongodb://ann:s3cr3t-pw@127.0.0.1:" + std::to_string(port) +
                                    "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300");
  auto failed = run(connect_mongodb(db, RunMode::Cli));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("MongoDB connection failed: ")) << failed.error();
  EXPECT_EQ(failed.error().find("s3cr3t-pw"), std::string::npos) << failed.error();
}

TEST(MongoConnect, EntryCredentialsOnlyWhenBothAreGiven) {
  MongoPeer peer;
  // A user without a password adds no credential, so no authentication is attempted.
  config::Database db = mongo_entry(peer.url());
  db.user = "ann";
  auto plain = run(connect_mongodb(db, RunMode::Cli));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(peer.commands("ping").empty());
  // With both, the client authenticates first; the peer knows no authentication.
  db.pass = "pw-secret";
  db.auth_source = "admin";
  auto authenticated = run(connect_mongodb(db, RunMode::Cli));
  ASSERT_FALSE(authenticated);
  EXPECT_EQ(authenticated.error().find("pw-secret"), std::string::npos) << authenticated.error();
}

// The managed modes keep one client per organization and entry, built by the same driver row.
TEST(MongoConnect, OrganizationsGetTheirOwnVerifiedClient) {
  MongoPeer peer;
  OrganizationConnections map;
  auto first = run(connect_organization_database("org-a", "docs", mongo_entry(peer.url()),
                                                 RunMode::ManagedServer, map));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->driver, "mongodb");
  EXPECT_TRUE(std::holds_alternative<MongoClient>((*first)->pool));
  auto again = run(connect_organization_database("org-a", "docs", mongo_entry(peer.url()),
                                                 RunMode::ManagedServer, map));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(peer.commands("ping").size(), 1u);
}

// ---- run-time markers in the inputs

// Stands in for the run: each marker resolves from a table, keeping the JSON type of its value.
MarkerResolver table_resolver(std::map<std::string, json::value> values) {
  return [values = std::move(values)](std::vector<MarkerValue> markers)
             -> boost::asio::awaitable<std::expected<std::vector<json::value>, std::string>> {
    std::vector<json::value> out;
    for (const auto& m : markers) {
      auto it = values.find(m.text);
      if (it == values.end()) co_return std::unexpected("unable to get value for: " + m.text);
      out.push_back(it->second);
    }
    co_return out;
  };
}

TEST(DocumentInputs, RequestValuesCannotBecomeOperators) {
  const std::map<std::string, json::value> body = {
      {"a|body::name|", json::parse(R"({"$ne":null})")},
      {"a|body::quote|", json::value(R"(x", "$where": "1)")},
      {"a|body::filter|", json::parse(R"({"name":{"$ne":null}})")},
      {"a|body::doc|", json::parse(R"({"$odd":1})")},
      {"a|body::age|", json::value(42)},
  };
  struct Case {
    std::string inputs;
    std::string expected;  // the resolved inputs, or the error
  };
  const Case cases[] = {
      {R"({"filter":{"name":"a|body::name|"}})",
       R"(error: filter: a value from run-time data may not bring the member name "$ne" (names )"
       R"(beginning with "$" are operators))"},
      {R"({"filter":"{\"name\": \"a|body::name|\"}"})",
       R"(error: filter: a value from run-time data may not bring the member name "$ne" (names )"
       R"(beginning with "$" are operators))"},
      {R"({"pipeline":[{"$match":{"n":"a|body::name|"}}]})",
       R"(error: pipeline: a value from run-time data may not bring the member name "$ne" (names )"
       R"(beginning with "$" are operators))"},
      {R"({"filter":"{\"name\": \"a|body::quote|\"}"})",
       R"({"filter":{"name":"x\", \"$where\": \"1"}})"},
      {R"({"filter":"a|body::filter|"})", R"({"filter":{"name":{"$ne":null}}})"},
      {R"({"filter":{"age":"a|body::age|"}})", R"({"filter":{"age":42}})"},
      {R"({"insert":{"doc":"a|body::doc|"}})", R"({"insert":{"doc":{"$odd":1}}})"},
      {R"({"filter":"{\"age\": a|body::age|}"})",
       "error: filter: JSON text holding markers must be valid JSON as written (put each marker "
       "inside a JSON string): ..."},
  };
  for (const auto& c : cases) {
    auto op = operation("find", c.inputs);
    auto resolved = run(resolve_document_inputs(op, table_resolver(body)));
    std::string got;
    if (resolved) {
      json::object shown;
      if (resolved->filter) shown["filter"] = *resolved->filter;
      if (resolved->pipeline) shown["pipeline"] = *resolved->pipeline;
      if (resolved->insert) shown["insert"] = *resolved->insert;
      got = json::serialize(shown);
    } else {
      got = "error: " + resolved.error();
    }
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.inputs;
    }
  }
}

TEST(MongoAction, DatabaseActionsRunDocumentOperations) {
  MongoPeer peer;
  peer.insert("shop.people", R"([{"_id":1,"name":"ann"},{"_id":2,"name":"bob"}])");
  StatementCall call;
  call.configuration = testing::config_from(
      R"({"name":"cfg","interfaces":{},"global":{"databases":{"docs":{"driver":"mongodb",)"
      R"("conn_string":")" + peer.url() + R"("}}}})");
  call.mode = RunMode::Server;
  call.markers = table_resolver({{"a|body::name|", json::value(R"(x", "$where": "1)")},
                                 {"a|body::id|", json::value(2)}});

  auto found = run(execute_db_action(
      call, action_of(R"({"database":"docs","document_operation":{"database":"shop",)"
                      R"("collection":"people","operation":"find",)"
                      R"("filter":"{\"_id\": \"a|body::id|\"}"}})")));
  EXPECT_EQ(text(found), R"([{"_id":2,"name":"bob"}])");

  auto none = run(execute_db_action(
      call, action_of(R"({"database":"docs","document_operation":{"database":"shop",)"
                      R"("collection":"people","operation":"find",)"
                      R"("filter":"{\"name\": \"a|body::name|\"}"}})")));
  EXPECT_EQ(text(none), "[]");
  EXPECT_EQ(member(peer.commands("find").back(), "filter"), R"({"name":"x\", \"$where\": \"1"})");

  EXPECT_EQ(text(run(execute_db_action(call, action_of(R"({"database":"docs","query":"x"})")))),
            "error: document_operation undefined");
  // The query form has no text of its own on a document database.
  auto query = run(execute_db_query(call, action_of(R"({"database":"docs","query":"x"})")));
  ASSERT_TRUE(query) << query.error();
  EXPECT_FALSE(*query);
}

}  // namespace
}  // namespace corvane::databases
