// The JSON form of a finished run, and the run record read back as the trace collection reads it
// and written again.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "records/interface_result.hpp"

namespace corvane::records {
namespace {

TEST(InterfaceResultJson, MembersInOrderNullsAndAbsentInterface) {
  InterfaceResult r;
  r.start_time = 1999;  // milliseconds; the record holds whole seconds
  r.end_time = 2000;
  r.data = boost::json::parse(R"({"b":1,"a":"x\u0001\"y"})");
  r.run_uuid = *parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(write_interface_result_json(r),
            R"({"start_time":1,"end_time":2,"http_code":null,"data":{"b":1,"a":"x\u0001\"y"},)"
            R"("headers":null,"run_uuid":"00112233-4455-6677-8899-aabbccddeeff"})");
  r.http_code = 201;
  r.headers = boost::json::object{{"x-a", "1"}};
  r.interface_name = "orders";
  EXPECT_EQ(write_interface_result_json(r),
            R"({"start_time":1,"end_time":2,"http_code":201,"data":{"b":1,"a":"x\u0001\"y"},)"
            R"("headers":{"x-a":"1"},"run_uuid":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("interface":"orders"})");
}

TEST(InterfaceResultReader, FormsAndRefusals) {
  const std::string object =
      R"( {"start_time":1700000000,"end_time":1700000001,"http_code":201,"data":{"a":[1]},)"
      R"("headers":{"x":"1"},"run_uuid":"00112233-4455-6677-8899-AABBCCDDEEFF","interface":"i"} )";
  auto read = read_interface_result(object);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(write_interface_result_json(*read),
            R"({"start_time":1700000000,"end_time":1700000001,"http_code":201,"data":{"a":[1]},)"
            R"("headers":{"x":"1"},"run_uuid":"00112233-4455-6677-8899-aabbccddeeff","interface":"i"})");
  // The array form, with and without the interface.
  auto six = read_interface_result(R"([1,2,null,"d",null,"00112233-4455-6677-8899-aabbccddeeff"])");
  ASSERT_TRUE(six) << six.error();
  EXPECT_FALSE(six->interface_name);
  EXPECT_EQ(six->start_time, 1000u);
  EXPECT_TRUE(read_interface_result(R"([1,2,null,"d",null,"00112233-4455-6677-8899-aabbccddeeff","n"])"));
  struct Case {
    const char* text;
    const char* starts;
  };
  for (auto [text, starts] : {
           Case{R"({"start_time":1,"end_time":2,"data":1,"run_uuid":"00112233-4455-6677-8899-aabbccddeeff","x":1})",
                "unknown field `x`"},
           Case{R"({"start_time":1,"end_time":2,"data":1})", "missing field `run_uuid`"},
           Case{R"({"start_time":1,"start_time":1})", "duplicate field `start_time`"},
           Case{R"({"start_time":-1})", "invalid value"},
           Case{R"({"start_time":1,"end_time":2,"data":1,"run_uuid":"x"})", "UUID parsing failed"},
           Case{R"({"start_time":1,"end_time":2,"http_code":70000,"data":1,"run_uuid":"00112233-4455-6677-8899-aabbccddeeff"})",
                "invalid value"},
           Case{R"({"start_time":1,"end_time":2,"data":1,"run_uuid":"00112233-4455-6677-8899-aabbccddeeff"} x)",
                "trailing characters"},
           Case{"not json", ""}}) {
    auto refused = read_interface_result(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_TRUE(refused.error().starts_with(starts)) << refused.error();
  }
}

}  // namespace
}  // namespace corvane::records
