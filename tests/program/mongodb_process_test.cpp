// `corvane cli` on a configuration whose MongoDB entry points at the loopback peer: the document
// operation's result is the action's data, with markers resolved against earlier results.

#include <gtest/gtest.h>

#include <string>

#include "databases/mongo_peer.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

// Two `corvane cli` runs share one seeded peer and one configuration. The first must find a single
// document through a marker in its filter; the second's marker yields an operator object and must
// be refused before any find reaches the peer.
TEST(CliMongo, PrintsTheDocumentOperationsResult) {
  databases::testing::MongoPeer peer;
  peer.insert("shop.people", R"([{"_id":1,"name":"ann"},{"_id":2,"name":"bob"}])");
  TempDir dir;
  const auto config = dir.write("people.yaml", R"(name: people
global:
  databases:
    docs:
      driver: mongodb
      conn_string: ")" + peer.url() + R"("
interfaces:
  people:
    actions:
      - name: Wanted
        hide_metrics: true
        json_output: {name: bob, sneaky: {"$ne": null}}
      - name: People
        depends_on: [Wanted]
        hide_metrics: true
        database: docs
        document_operation:
          database: shop
          collection: people
          operation: find
          filter: '{"name": "a|Wanted::name|"}'
  sneaky:
    actions:
      - name: Wanted
        hide_metrics: true
        json_output: {sneaky: {"$ne": null}}
      - name: People
        depends_on: [Wanted]
        hide_metrics: true
        database: docs
        document_operation:
          database: shop
          collection: people
          operation: find
          filter: {name: "a|Wanted::sneaky|"}
)");
  Process run({"cli", "--config", config.string(), "--interface", "people"}, dir.path());
  ASSERT_EQ(run.wait(), 0) << run.err();
  // The filter becomes {"name":"bob"}, so only _id 2 of the two documents matches. Whole text is
  // compared: member order and the final newline count.
  EXPECT_EQ(run.out(), R"({"data":{"Wanted":{"data":{"name":"bob","sneaky":{"$ne":null}}},)"
                       R"("People":{"data":[{"_id":2,"name":"bob"}]}}})"
                       "\n");

  // The baseline is read between the two runs, so the first run's find is not held against the
  // second.
  const std::size_t finds = peer.commands("find").size();
  Process refused({"cli", "--config", config.string(), "--interface", "sneaky"}, dir.path());
  refused.wait();
  // The message sits inside a JSON string, so its quotes arrive backslash-escaped.
  EXPECT_NE(refused.out().find("may not bring the member name \\\"$ne\\\""), std::string::npos)
      << refused.out();
  // Sent as a find, {"name":{"$ne":null}} would have matched both ann and bob.
  EXPECT_EQ(peer.commands("find").size(), finds);
}

}  // namespace
}  // namespace corvane::testing
