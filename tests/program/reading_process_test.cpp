// How `corvane cli` reports a configuration file it cannot read: the path the loader names beside
// the reader's message, for faults whose place or wording the readers decide.

#include <gtest/gtest.h>

#include <string>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

// One interface `x` whose settings hold `lines` (indented under the interface).
std::string with_interface(const std::string& lines) {
  return "name: reading\ninterfaces:\n  x:\n" + lines +
         "    actions:\n      - name: A\n        json_output: {n: 1}\n";
}

TEST(LoaderMessages, NameThePlaceAndTheFault) {
  struct Case {
    const char* why;
    std::string yaml;
    std::string expected;  // a part of the loader's error line
  };
  const Case cases[] = {
      // A repeated key is refused before it is read: the place is the mapping that holds it.
      {"repeated key of an interface", with_interface("    route: /a\n    route: /b\n"),
       "at path 'interfaces.x': interfaces.x: duplicate entry with key \\\"route\\\" at line 4"},
      {"repeated key of the root", "name: a\n" + with_interface("").substr(14) + "name: b\n",
       "at path '.': duplicate entry with key \\\"name\\\""},
      // A quoted scalar is text, whatever standard tag it carries.
      {"quoted boolean under !!bool", with_interface("    public: !!bool 'true'\n"),
       "at path 'interfaces.x.public': interfaces.x.public: invalid type: string"},
      {"quoted integer under !!int",
       with_interface("    response: {http_code_fallback: !!int '500'}\n"),
       "interfaces.x.response.http_code_fallback: invalid type: string"},
      // The content of a word written as a one-entry mapping must be null.
      {"deny_check word with content",
       with_interface("    network:\n      ip: {deny_check: {all: 1}}\n"),
       "interfaces.x.network.ip.deny_check.all: invalid type: integer `1`, expected unit"},
      // An integer outside an unsigned key's range is a value out of range, from YAML text too,
      {"negative lookup concurrency",
       "name: reading\ninterfaces:\n  x:\n    actions:\n      - name: A\n"
       "        lookup_concurrency: -1\n",
       "lookup_concurrency: invalid value: integer `-1`, expected u64"},
      // but YAML text reads the counts of the transform settings into 64 bits of their
      // signedness first, and a negative one is then a value of the wrong kind.
      {"negative level of a compression step",
       "name: reading\ninterfaces:\n  x:\n    actions:\n      - name: A\n"
       "        json_output: {n: 1}\n"
       "        post_transforms:\n          - compress: {value: a, key: k, level: -1}\n",
       "compress.level: invalid type: integer `-1`, expected u32"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto file = dir.write("reading.yaml", c.yaml);
    Process cli({"cli", "--config", file.string(), "--interface", "x"}, dir.path());
    EXPECT_EQ(cli.wait(), 1);
    EXPECT_NE(cli.err().find(c.expected), std::string::npos) << cli.err();
    EXPECT_EQ(cli.out(), "");
  }
  // The same settings written plainly load and run.
  const auto plain = dir.write("plain.yaml", with_interface("    public: !!bool true\n"
                                                            "    network:\n"
                                                            "      ip: {deny_check: {all: ~}}\n"));
  Process cli({"cli", "--config", plain.string(), "--interface", "x"}, dir.path());
  EXPECT_EQ(cli.wait(), 0) << cli.err();
  EXPECT_NE(cli.out().find(R"("data":{"n":1})"), std::string::npos) << cli.out();
}

}  // namespace
}  // namespace corvane::testing
