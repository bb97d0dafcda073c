// The command-output parse settings are read back by the YAML readers that take what the writers
// give; these are the readers' answers on both YAML paths, and the secret kind words.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/types/command_parse.hpp"
#include "config/types/secret.hpp"
#include "config/writing/text.hpp"
#include "read_sources.hpp"

namespace corvane::config {
namespace {

struct ParseCase {
  std::string_view yaml;
  std::string_view message;  // the message without the YAML text's position
};

TEST(CommandParseReading, MessagesOnBothYamlPaths) {
  const std::vector<ParseCase> cases = {
      {"{}", "ok"},
      {"Keys: [a]",
       "unknown field `Keys`, expected one of `data_type`, `disable_auto_extract`, `delimiter`, "
       "`split_start`, `split_end`, `line_start`, `line_end`, `keys`, `split_by`, "
       "`split_whitespace`, `matches`, `ignore_output`"},
      {"data_type: JSON",
       "unknown variant `JSON`, expected one of `text`, `json`, `ndjson`, `csv`, `xml`"},
      // A key given twice is refused by the YAML layer's repeated-key check before the record
      // reader sees it, as for every record read from YAML.
      {"{keys: null, keys: [a]}", "duplicate entry with key \"keys\""},
      {"matches: [{regex: x}]", "missing field `keys`"},
      {"matches: [{keys: [a], Regex: x}]",
       "unknown field `Regex`, expected one of `keys`, `regex`, `split_by`, `split_whitespace`"},
      {"keys: a", "invalid type: string \"a\", expected a sequence"},
      {"matches: a", "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) {
    for (Source s : {Source::YamlText, Source::YamlTree}) {
      const std::string got = message_from<CommandParse>(s, c.yaml);
      EXPECT_NE(got.find(c.message), std::string::npos) << source_name(s) << ": " << got;
    }
  }
  EXPECT_EQ(message_from<CommandParse>(Source::YamlTree, "{1: a}"),
            "invalid type: integer `1`, expected field identifier");
}

TEST(CommandParseReading, NullsAndEmptyListsReadBackAsWritten) {
  CommandParse parse;
  ASSERT_TRUE(read_from<Source::YamlText>("{matches: [], line_start: -3, keys: ~}", parse));
  EXPECT_EQ(parse.matches, std::vector<CommandRegex>{});
  EXPECT_EQ(parse.line_start, -3);
  EXPECT_FALSE(parse.keys);
  CommandParse back;
  ASSERT_TRUE(read_from<Source::YamlText>(*to_yaml_text(parse), back));
  EXPECT_EQ(back, parse);
}

TEST(SecretKindReading, ExactWordsOnly) {
  for (std::string_view word : {"local", "vault", "aws-kms", "command"}) {
    EXPECT_EQ(message_from<Secret>(Source::YamlText, "kind: " + std::string(word)), "ok");
  }
  for (std::string_view word : {"Local", "aws_kms", "env"}) {
    const std::string got = message_from<Secret>(Source::YamlTree, "kind: " + std::string(word));
    EXPECT_EQ(got, "unknown variant `" + std::string(word) +
                       "`, expected one of `local`, `vault`, `aws-kms`, `command`");
  }
}

}  // namespace
}  // namespace corvane::config
