// What `corvane` says about a configuration file, as its author reads it in the log: a file that
// does not load is told with its position, the nearest known key of an unknown one and a key
// list that the log line shows whole to its end, the value written unless its key carries a
// secret; and a file that loads is warned about the markers that cannot work, with the file, the
// setting and the line, and the run that meets one says what stopped the action.

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

// The message of the log line that stopped the start, read as the log's JSON.
std::string stop_message(const Process& run) {
  std::string message;
  std::size_t from = 0;
  const std::string err = run.err();
  while (from < err.size()) {
    const auto end = err.find('\n', from);
    const std::string line = err.substr(from, end == std::string::npos ? end : end - from);
    from = end == std::string::npos ? err.size() : end + 1;
    if (line.find("cannot start") == std::string::npos) continue;
    message = boost::json::parse(line).at("fields").at("message").as_string().c_str();
  }
  return message;
}

TEST(LoadMessages, AFileThatDoesNotLoadIsToldWhereAndWhatWasMeant) {
  TempDir dir;
  struct Case {
    const char* file;
    const char* text;
    std::vector<std::string> parts;  // in this order
    const char* hidden;              // not in the message
  };
  const Case cases[] = {
      {"typo.yaml",
       "name: t\ninterfaces:\n  a:\n    actions:\n      - name: X\n        json_ouput: {a: 1}\n",
       {"unknown field `json_ouput`, expected one of `replayable`, `timeout`, `input`",
        "more (every key is in docs/configuration.md) at line 6 column 9",
        "; did you mean `json_output`?"},
       nullptr},
      {"word.yaml",
       "name: t\ninterfaces:\n  a:\n    actions:\n      - name: X\n        lookup_concurrency: ten\n",
       {"lookup_concurrency: invalid type: string \"ten\", expected u64 at line 6 column 29"},
       nullptr},
      {"secret.yaml",
       "name: t\nglobal:\n  secrets:\n    api: {kind: hunter2}\ninterfaces: {}\n",
       {"unknown variant `<redacted>`"}, "hunter2"},
      {"root.yaml", "interfaces: {}\n", {"missing field `name` at line 1 column 1"}, nullptr},
  };
  for (const auto& c : cases) {
    const auto file = dir.write(c.file, c.text);
    Process run({"cli", "--config", file.string(), "--interface", "a"}, dir.path());
    EXPECT_EQ(run.wait(), 1) << c.file;
    const std::string message = stop_message(run);
    // The log cuts a message past 512 bytes: the help at the end must stay within it.
    EXPECT_EQ(message.find("[truncated]"), std::string::npos) << message;
    std::size_t at = 0;
    for (const auto& part : c.parts) {
      at = message.find(part, at);
      EXPECT_NE(at, std::string::npos) << c.file << ": " << part << "\n" << message;
      if (at == std::string::npos) break;
    }
    if (c.hidden) EXPECT_EQ(message.find(c.hidden), std::string::npos) << message;
  }
}

TEST(LoadMessages, MarkersThatCannotWorkAreWarnedAboutAtLoad) {
  TempDir dir;
  const auto file = dir.write("markers.yaml", R"(name: markers
interfaces:
  greet:
    actions:
      - name: Hello
        json_output:
          shout: "a|body::name -> uppr|"
          plain: hello a|body::name
)");
  Process run({"cli", "--config", file.string(), "--interface", "greet"}, dir.path());
  run.wait();
  const std::string err = run.err();
  const std::pair<std::string, std::string> expected[] = {
      {"interfaces.greet.actions[0].json_output.shout", "\"line\":7"},
      {"interfaces.greet.actions[0].json_output.plain", "\"line\":8"}};
  for (const auto& [path, line] : expected) {
    const auto at = err.find("\"path\":\"" + path + "\"");
    ASSERT_NE(at, std::string::npos) << path << "\n" << err;
    const auto start = err.rfind('\n', at) + 1;
    const std::string event = err.substr(start, err.find('\n', at) - start);
    EXPECT_NE(event.find("\"level\":\"WARN\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"file\":\"" + file.string() + "\""), std::string::npos) << event;
    EXPECT_NE(event.find(line), std::string::npos) << event;
  }
  EXPECT_NE(err.find("has the step `uppr`, which is no filter (Unknown filter: uppr)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the marker that opens at `a|body::name` does not close"), std::string::npos)
      << err;
  // When the run meets the step, the event of the action it stops says why.
  EXPECT_NE(err.find(R"("message":"pre-assert did not pass, not performing action")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(R"("errors":"Failed to parse interpolation: Unknown filter: uppr")"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace corvane::testing
