// Parses arbitrary text into a value tree and checks the writer against it: what is written must
// parse back to an equal tree, and its JSON form must survive a trip through YAML.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "config/yaml/writer.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::yaml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse(text);
  if (!value) {
    if (value.error().text().empty()) fail("empty error text", std::string(text));
    return 0;
  }
  auto written = to_yaml(*value);
  if (!written) {
    // Tags holding flow indicators are refused by the writer on purpose.
    if (written.error().message.starts_with("YAML tag cannot be written")) return 0;
    fail("writer failed on a parsed value", written.error().text());
  }
  auto back = parse(*written);
  if (!back) {
    // Keys of different kinds with one written text (the string "1" beside 0x1) cannot be told
    // apart once written; every other failure is a writer fault.
    if (back.error().message.starts_with("duplicate entry")) return 0;
    fail("written text does not parse", *written + "\n" + back.error().text());
  }
  if (!(*back == *value)) fail("written text parses to another value", *written);

  const boost::json::value json = to_json(*value);
  auto json_yaml = to_yaml(json);
  if (!json_yaml) fail("writer failed on a JSON value", json_yaml.error().text());
  auto json_back = parse(*json_yaml);
  if (!json_back) fail("written JSON does not parse", *json_yaml + "\n" + json_back.error().text());
  if (to_json(*json_back) != json) fail("JSON round trip differs", *json_yaml);
  return 0;
}
