/*
 * Checks the flat event list that `read_events` makes from a text: how many documents it accepts,
 * how syntax errors are worded and placed, and what each node's event carries. Start events hold
 * the index of their end event and aliases the index of the anchored node, so the tests address
 * events by position and depend on the exact order of nodes in the text. Marks are compared as
 * line, column and byte offset.
 */
#include <gtest/gtest.h>

#include "config/yaml/events.hpp"

namespace {

using corvane::yaml::Event;
using corvane::yaml::EventKind;
using corvane::yaml::Mark;
using corvane::yaml::no_index;
using corvane::yaml::read_events;
using corvane::yaml::ScalarStyle;

TEST(YamlEvents, DocumentCount) {
  struct Case {
    const char* text;
    const char* error;  // empty: one document
  };
  // A lone `---` already counts as a document, though blank text and comments do not. The `...`
  // marker ends a document without opening another, so only a further `---` brings the refusal.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   \n\n", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"---\n", ""},
      {"a: 1\n...\n", ""},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"---\n---\n", "deserializing from YAML containing more than one document is not supported"},
      // The second document is refused before its own syntax is looked at.
      {"a: 1\n--- [\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    auto doc = read_events(c.text);
    if (*c.error) {
      ASSERT_FALSE(doc) << c.text;
      EXPECT_EQ(doc.error().text(), c.error) << c.text;
    } else {
      // The streamed text is evaluated only when the check fails, so `error()` is not called on a
      // document that was read.
      EXPECT_TRUE(doc) << c.text << ": " << doc.error().text();
    }
  }
}

TEST(YamlEvents, SyntaxErrorsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a: b: c", "mapping values are not allowed in this context at line 1 column 5"},
      {"a:\n  - b\n c",
       "did not find expected key at line 3 column 2, while parsing a block mapping at line 1 "
       "column 1"},
      {"[a, b",
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow "
       "sequence at line 1 column 1"},
      {"a: \"x\\q\"",
       "found unknown escape character at line 1 column 6, while parsing a quoted "
       "scalar at line 1 column 4"},
      {"é: \xff", "invalid leading UTF-8 octet at line 1 column 4"},
      {"a: 1\nb: \x01", "control characters are not allowed at line 2 column 4"},
  };
  for (const auto& c : cases) {
    auto doc = read_events(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().text(), c.error) << c.text;
  }
}

TEST(YamlEvents, NodesMarksAndLinks) {
  // "é" is two bytes: columns count characters, offsets count bytes.
  auto doc =
      read_events("é: &x 'ü'\nl:\n- *x\n- \"q\"\n- |\n  lit\nm: !t\n  k: >-\n    f\nz: *nope\n");
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& ev = doc->events;
  // A failed ASSERT in here leaves only the lambda, so the checks after the call still run.
  auto scalar_at = [&](std::size_t i, const char* value, ScalarStyle style) {
    ASSERT_EQ(ev[i].kind, EventKind::Scalar) << i;
    EXPECT_EQ(ev[i].value, value) << i;
    EXPECT_EQ(ev[i].style, style) << i;
  };
  // Must be fatal and come before the first indexing, as the checks below reach up to index 16.
  ASSERT_EQ(ev.size(), 17u);
  EXPECT_EQ(ev[0].kind, EventKind::MappingStart);
  EXPECT_EQ(ev[0].end_index, 16u);
  scalar_at(1, "é", ScalarStyle::Plain);
  scalar_at(2, "ü", ScalarStyle::SingleQuoted);
  EXPECT_EQ(ev[2].anchor, "x");
  // The node starts at its anchor `&x`, not at the quote. `é` takes bytes 0 and 1, so column 4 is
  // offset 4; `ü` adds another extra byte, so the end is column 10 but offset 11.
  EXPECT_EQ(ev[2].start, (Mark{1, 4, 4}));
  EXPECT_EQ(ev[2].end, (Mark{1, 10, 11}));
  scalar_at(3, "l", ScalarStyle::Plain);
  EXPECT_EQ(ev[3].start, (Mark{2, 1, 12}));
  EXPECT_EQ(ev[4].kind, EventKind::SequenceStart);
  EXPECT_EQ(ev[4].end_index, 8u);
  EXPECT_EQ(ev[5].kind, EventKind::Alias);
  EXPECT_EQ(ev[5].value, "x");
  EXPECT_EQ(ev[5].target, 2u);
  EXPECT_FALSE(ev[5].recursive);
  scalar_at(6, "q", ScalarStyle::DoubleQuoted);
  scalar_at(7, "lit\n", ScalarStyle::Literal);
  EXPECT_EQ(ev[8].kind, EventKind::SequenceEnd);
  EXPECT_EQ(ev[10].kind, EventKind::MappingStart);
  EXPECT_EQ(ev[10].tag, "!t");
  scalar_at(12, "f", ScalarStyle::Folded);
  EXPECT_EQ(ev[15].kind, EventKind::Alias);
  // An alias without an anchor does not fail at this level; it is only marked with `no_index`, and
  // the code that reads the events has to deal with it.
  EXPECT_EQ(ev[15].target, no_index);
  EXPECT_EQ(ev[16].kind, EventKind::MappingEnd);
}

TEST(YamlEvents, AnchorsResolveToTheLatestDefinitionAndSpotSelfReference) {
  auto doc = read_events("- &a 1\n- *a\n- &a [2, *a]\n- *a\n- !!str &b x\n");
  ASSERT_TRUE(doc) << doc.error().text();
  // Indexes: 0 opens the outer sequence, 1 is the scalar `1`, 2 its alias, 3 opens the second
  // `&a`, 5 is the alias inside it and 7 the one after it. Both later aliases point to 3, but only
  // the one at 5 lies within its own target and is recursive.
  const auto& ev = doc->events;
  EXPECT_EQ(ev[2].target, 1u);
  EXPECT_EQ(ev[5].kind, EventKind::Alias);
  EXPECT_EQ(ev[5].target, 3u);
  EXPECT_TRUE(ev[5].recursive);
  EXPECT_EQ(ev[7].target, 3u);
  EXPECT_FALSE(ev[7].recursive);
  EXPECT_EQ(ev[8].tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(ev[8].anchor, "b");
}

TEST(YamlEvents, ByteOrderMarkIsNotACharacter) {
  auto doc = read_events(
      "\xEF\xBB\xBF"
      "a: 1\nb: 2\n");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->events[0].start, (Mark{1, 1, 3}));
  // The mark's three bytes count in the offset but not in the column: 3 plus the five bytes of the
  // first line gives 8.
  EXPECT_EQ(doc->events[3].start, (Mark{2, 1, 8}));
}

}  // namespace
