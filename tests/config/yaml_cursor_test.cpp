/*
 * Checks the YAML reading layer from error text up to whole documents: path rendering, error
 * decoration, duplicate keys, alias replay, and the alias and nesting limits. Most tests turn text
 * into events with read_events, put a Cursor over them and let Walker consume the root node, then
 * compare the exact error text or the scalars met. Where a test needs the cursor's counters or its
 * behaviour at the end of the events, it drives next, peek, peek_raw and skip directly. The cursor
 * holds the position, path and depth that the recursive walk shares, so the order of peeks, reads
 * and scopes decides which path an error shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/yaml/cursor.hpp"
#include "config/yaml/error.hpp"
#include "config/yaml/events.hpp"
#include "config/yaml/tree.hpp"

namespace {

using corvane::yaml::Cursor;
using corvane::yaml::Error;
using corvane::yaml::EventKind;
using corvane::yaml::Limits;
using corvane::yaml::parse;
using corvane::yaml::MappingKeys;
using corvane::yaml::Mark;
using corvane::yaml::PathSegment;
using corvane::yaml::read_events;

// Reads any node the way a record reader does: keys and indexes go into the path, a scalar FAIL
// fails at its node, a key UNKNOWN fails at the key with the mapping's path, repeated keys are
// refused. Scalars met are collected in reading order.
class Walker {
 public:
  // Keeps a reference, so the cursor must outlive the walker and stays available for inspection
  // after the walk.
  explicit Walker(Cursor& c) : c_(c) {}
  // Mapping keys are collected along with values, and aliased scalars appear again at each use. A
  // sequence or mapping used as a key is skipped, so its contents do not appear here.
  std::vector<std::string> scalars;

  // Consumes exactly one node: a single event for a scalar, or everything from the start event
  // through the matching end event for a collection. Children are read by recursion. On an error
  // it returns at once and leaves the cursor where it stopped.
  std::expected<void, Error> node() {
    auto ev = c_.next();
    if (!ev) return std::unexpected(ev.error());
    const auto& e = **ev;
    if (e.kind == EventKind::Scalar) {
      if (e.value == "FAIL") return std::unexpected(c_.error_at(e, "boom"));
      scalars.push_back(e.value);
      return {};
    }
    if (e.kind == EventKind::SequenceStart) {
      for (std::size_t i = 0;; ++i) {
        // The end event is peeked before an index scope is opened, so an empty sequence never puts
        // an index into the path.
        auto el = c_.peek();
        if (!el) return std::unexpected(el.error());
        if ((*el)->kind == EventKind::SequenceEnd) break;
        // Lives for one loop pass: the index is in the path while the element is read and gone
        // before the next peek.
        auto scope = c_.scoped_index(i);
        if (auto r = node(); !r) return r;
      }
      if (auto end = c_.next(); !end) return std::unexpected(end.error());
      return {};
    }
    // Built from the start event because a repeated key is reported at the mapping's position: in
    // `a: {b: 1, b: 2}` the error names column 4, the brace, not the second b.
    MappingKeys keys(e);
    for (;;) {
      auto key = c_.peek();
      if (!key) return std::unexpected(key.error());
      const auto& k = **key;
      if (k.kind == EventKind::MappingEnd) break;
      // Runs while the key is still just peeked and before its scope is opened, so the error shows
      // the path of the mapping. It also precedes the UNKNOWN check, and it sees collection keys
      // as well as scalar ones.
      if (auto dup = keys.add(c_, k); !dup) return dup;
      if (k.kind == EventKind::Scalar) {
        if (k.value == "UNKNOWN") return std::unexpected(c_.error_at(k, "unknown field `UNKNOWN`"));
        scalars.push_back(k.value);
        (void)c_.next();
        // Opened after the key is consumed, so it covers the value alone. The name comes from k,
        // which refers to the event already passed, so that event must stay valid across next().
        auto scope = c_.scoped_key(k.value);
        if (auto r = node(); !r) return r;
      } else {
        // A collection key has no text to put in the path. It is consumed whole first, then its
        // value is read under the `?` segment.
        if (auto r = c_.skip(); !r) return r;
        auto scope = c_.scoped_unknown();
        if (auto r = node(); !r) return r;
      }
    }
    if (auto end = c_.next(); !end) return std::unexpected(end.error());
    return {};
  }

 private:
  Cursor& c_;
};

// The walk's error text, or "" when the whole document was read.
std::string walk_error(const std::string& text, Limits limits = {}) {
  // Parsing uses its own default nesting limit; the limits argument reaches just the cursor. A
  // failure under a small max_depth therefore comes from the walk, not from the parser.
  auto doc = read_events(text);
  if (!doc) return doc.error().text();
  Cursor c(*doc, limits);
  auto r = Walker(c).node();
  // Success also requires that no events are left over and that every nesting level entered was
  // given back.
  if (r) {
    EXPECT_TRUE(c.at_end());
    EXPECT_EQ(c.depth(), 0u);
    return "";
  }
  return r.error().text();
}

std::vector<std::string> walk_scalars(const std::string& text) {
  auto doc = read_events(text);
  EXPECT_TRUE(doc);
  Cursor c(*doc);
  Walker w(c);
  auto r = w.node();
  // The streamed message is evaluated only when the expectation fails, so r.error() is not touched
  // after a successful walk.
  EXPECT_TRUE(r) << r.error().text();
  return w.scalars;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(YamlPath, Text) {
  using P = PathSegment;
  struct Case {
    std::vector<P> path;
    const char* text;
  };
  // An empty path prints as a dot, while a path holding one empty key prints as nothing. Dots join
  // keys and unknown segments to what precedes them; an index attaches directly, as in
  // `actions[2]`.
  const Case cases[] = {
      {{}, "."},
      {{P::of_key("a")}, "a"},
      {{P::of_index(3)}, "[3]"},
      {{P::unknown()}, "?"},
      {{P::of_key("interfaces"), P::of_key("getUser"), P::of_key("actions"), P::of_index(2),
        P::of_key("retry")},
       "interfaces.getUser.actions[2].retry"},
      {{P::of_index(0), P::of_index(1), P::of_key("k")}, "[0][1].k"},
      {{P::of_key("a"), P::unknown(), P::of_index(0), P::unknown()}, "a.?[0].?"},
      {{P::of_key("")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::yaml::path_text(c.path), c.text);
}

TEST(YamlError, Decoration) {
  using F = Error::Form;
  const std::vector<PathSegment> nested{PathSegment::of_key("a"), PathSegment::of_index(1)};
  struct Case {
    Error error;
    const char* text;
  };
  // Node form shows path and position, Positioned drops the path, and Plain drops both. A mark at
  // the very start of the text, {1, 1, 0}, adds no position, while {1, 2, 1} does. An empty path
  // adds no prefix.
  const Case cases[] = {
      {{"m", nested, Mark{3, 5, 20}, F::Node}, "a[1]: m at line 3 column 5"},
      {{"m", {}, Mark{3, 5, 20}, F::Node}, "m at line 3 column 5"},
      {{"m", nested, Mark{1, 1, 0}, F::Node}, "a[1]: m"},
      {{"m", nested, Mark{1, 2, 1}, F::Node}, "a[1]: m at line 1 column 2"},
      {{"m", nested, Mark{2, 1, 5}, F::Positioned}, "m at line 2 column 1"},
      {{"m", nested, Mark{1, 1, 0}, F::Positioned}, "m"},
      {{"m", nested, Mark{4, 4, 9}, F::Plain}, "m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(YamlCursor, ErrorsCarryPathAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions are one-based and point at the failing node. In the first case the last line has
  // four spaces, `- `, then `retry: `, which puts FAIL at column 14. An empty key still makes a
  // non-empty path, hence the bare colon prefix in the `''` case.
  const Case cases[] = {
      {"interfaces:\n  getUser:\n    actions:\n    - a\n    - b\n    - retry: FAIL\n",
       "interfaces.getUser.actions[2].retry: boom at line 6 column 14"},
      {"FAIL", "boom"},
      {"# comment\nFAIL", "boom at line 2 column 1"},
      {"- x\n- FAIL", "[1]: boom at line 2 column 3"},
      {"[[a, FAIL]]", "[0][1]: boom at line 1 column 6"},
      {"? [k]\n: FAIL", "?: boom at line 2 column 3"},
      {"a:\n  ? {k: v}\n  : [FAIL]", "a.?[0]: boom at line 3 column 6"},
      {"'': FAIL", ": boom at line 1 column 5"},
      // An unknown key: the key's position, the path of the mapping holding it.
      {"UNKNOWN: 1", "unknown field `UNKNOWN`"},
      {"x: 1\nUNKNOWN: 2", "unknown field `UNKNOWN` at line 2 column 1"},
      {"a:\n  b:\n    UNKNOWN: 1", "a.b: unknown field `UNKNOWN` at line 3 column 5"},
      // A repeated key: path and position of the mapping.
      {"a: 1\na: 2", "duplicate entry with key \"a\""},
      {"# comment\na: 1\na: 2", "duplicate entry with key \"a\" at line 2 column 1"},
      {"list:\n- x: 1\n  y: 2\n  x: 3",
       "list[0]: duplicate entry with key \"x\" at line 2 column 3"},
      {"a: {b: 1, b: 2}", "a: duplicate entry with key \"b\" at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_error(c.text), c.error) << c.text;
}

TEST(YamlCursor, DuplicateKeysOfEveryKind) {
  struct Case {
    const char* text;
    const char* error;  // "" when the mapping is accepted
  };
  // Matching goes by the key's text, but the message describes the repeated occurrence by its
  // resolved type. So 'null' followed by null reports a null key, and the reverse order reports
  // the string "null". Numbers print by value (0x10 as 16), yet 1 and 01 differ as text and are
  // both accepted. Collection keys such as [a] may repeat.
  const Case cases[] = {
      {"a: 1\n'a': 2", "duplicate entry with key \"a\""},
      {"\"a\": 1\na: 2", "duplicate entry with key \"a\""},
      {"a: 1\na: 1", "duplicate entry with key \"a\""},
      {"~: 1\n~: 2", "duplicate entry with null key"},
      {"'null': 1\nnull: 2", "duplicate entry with null key"},
      {"null: 1\n'null': 2", "duplicate entry with key \"null\""},
      {"yes: 1\nyes: 2", "duplicate entry with key `true`"},
      {"Off: 1\nOff: 2", "duplicate entry with key `false`"},
      {"0x10: 1\n0x10: 2", "duplicate entry with key 16"},
      {"-3: 1\n-3: 2", "duplicate entry with key -3"},
      {"18446744073709551615: 1\n18446744073709551615: 2",
       "duplicate entry with key 18446744073709551615"},
      {"1.50: 1\n1.50: 2", "duplicate entry with key 1.5"},
      {"2.0: 1\n2.0: 2", "duplicate entry with key 2.0"},
      {".inf: 1\n.inf: 2", "duplicate entry with key .inf"},
      {"-.inf: 1\n-.inf: 2", "duplicate entry with key -.inf"},
      {".NaN: 1\n.NaN: 2", "duplicate entry with key .nan"},
      {"!x k: 1\n!x k: 2", "duplicate entry in YAML map"},
      {"!!int 7: 1\n!!int 7: 2", "duplicate entry with key 7"},
      {"\"a\\tb\\\"c\\\\\\u200b\\x01\": 1\n\"a\\tb\\\"c\\\\\\u200b\\x01\": 2",
       "duplicate entry with key \"a\\tb\\\"c\\\\\\u{200b}\\u{1}\""},
      {"é: 1\né: 2", "duplicate entry with key \"é\""},
      // A key reached through an alias is compared like any other scalar key.
      {"&k a: 1\n*k : 2", "duplicate entry with key \"a\""},
      // Keys are compared by text, within one mapping.
      {"1: a\n01: b", ""},
      {"a: 1\nA: 2\n'a ': 3", ""},
      {"a: {x: 1}\nb: {x: 2}", ""},
      {"[a]: 1\n[a]: 2", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_error(c.text), c.error) << c.text;
}

TEST(YamlCursor, AliasesReplayTheAnchoredNode) {
  // The anchor x is defined twice, and each alias takes the latest definition before it: b replays
  // the mapping, d replays 3.
  EXPECT_EQ(walk_scalars("a: &x {k: [1, 2]}\nb: *x\nc: &x 3\nd: *x\n"),
            (std::vector<std::string>{"a", "k", "1", "2", "b", "k", "1", "2", "c", "3", "d", "3"}));
  // The message carries a position but no path, although the alias sits under a.b.
  EXPECT_EQ(walk_error("a:\n  b: *nope"),
            "reference to non existing anchor [nope] at line 2 column 6");
  // An anchor defined later in the document does not satisfy an earlier alias.
  EXPECT_EQ(walk_error("a: *x\nb: &x 1"),
            "reference to non existing anchor [x] at line 1 column 4");
  EXPECT_EQ(walk_error("*x"), "reference to non existing anchor [x]");
  // An alias inside its own anchored node recurses until the nesting limit stops it.
  EXPECT_EQ(walk_error("a: &a [1, *a]"), "recursion limit exceeded at line 1 column 4");
}

TEST(YamlCursor, PeekRawShowsTheAliasBeforeItIsFollowed) {
  auto doc = read_events("- &a x\n- *a\n");
  ASSERT_TRUE(doc);
  Cursor c(*doc);
  // The two reads pass the sequence start and the anchored x, leaving the alias as the next event.
  ASSERT_TRUE(c.next());
  ASSERT_TRUE(c.next());
  ASSERT_EQ(c.peek_raw()->kind, EventKind::Alias);
  EXPECT_EQ(c.aliases_followed(), 0u);
  // Unlike peek_raw, peek follows the alias, and this is the step that counts it.
  auto ev = c.peek();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->value, "x");
  EXPECT_EQ(c.peek_raw()->value, "x");  // already followed: peeking again costs nothing
  ASSERT_TRUE(c.peek());
  EXPECT_EQ(c.aliases_followed(), 1u);
  // Reads the replayed x; the next call reads the sequence end.
  ASSERT_TRUE(c.next());
  ASSERT_TRUE(c.next());
  EXPECT_TRUE(c.at_end());
  // Past the end peek_raw gives null, while next returns an error and keeps doing so when called
  // again.
  EXPECT_EQ(c.peek_raw(), nullptr);
  ASSERT_FALSE(c.next());
  EXPECT_EQ(c.next().error().text(), "EOF while parsing a value");
}

TEST(YamlCursor, AliasBudget) {
  // Three aliases of a scalar charge one each.
  const std::string three = "a: &a x\nb: [*a, *a, *a]";
  // The budget is inclusive: a total charge equal to it passes, and one more fails.
  EXPECT_EQ(walk_error(three, Limits{.alias_budget = 3}), "");
  EXPECT_EQ(walk_error(three, Limits{.alias_budget = 2}), "repetition limit exceeded");
  // An alias of a collection charges the events it replays: [1, 2] is four events.
  const std::string lists = "a: &a [1, 2]\nb: *a\nc: *a";
  // Two uses at four events each (start, 1, 2, end) charge 8, so 8 is enough and 7 is not.
  EXPECT_EQ(walk_error(lists, Limits{.alias_budget = 8}), "");
  EXPECT_EQ(walk_error(lists, Limits{.alias_budget = 7}), "repetition limit exceeded");
  // Skipping a node follows its aliases too.
  auto doc = read_events(three);
  ASSERT_TRUE(doc);
  Cursor c(*doc, Limits{.alias_budget = 2});
  EXPECT_EQ(c.skip().error().text(), "repetition limit exceeded");
}

// Builds nine lines, a to i. The first holds nine strings and each later one holds nine aliases of
// the line before, so expanding i alone would give 9^9 = 387420489 scalars from a very short text.
std::string billion_laughs() {
  std::string doc =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char name = 'b'; name <= 'i'; ++name) {
    const char prev = static_cast<char>(name - 1);
    doc += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) doc += std::string(i ? "," : "") + "*" + prev;
    doc += "]\n";
  }
  return doc;
}

TEST(YamlCursor, ExpansionStopsAtTheBudget) {
  {
    auto doc = read_events(billion_laughs());
    ASSERT_TRUE(doc);
    Cursor c(*doc);
    EXPECT_EQ(c.skip().error().text(), "repetition limit exceeded");
    // Bounds the work by the size of the input: the charge may grow with the number of parsed
    // events, not with the size of the expansion.
    EXPECT_LE(c.alias_charge(), 100 * doc->parser_events + 1000);
  }
  {
    // Few aliases of one large node: far fewer aliases than the budget, but replaying them would
    // read 300 times the document.
    std::string text =
        "big: &big [" + repeat("x, ", 999) + "x]\nuses: [" + repeat("*big, ", 299) + "*big]\n";
    auto doc = read_events(text);
    ASSERT_TRUE(doc);
    Cursor c(*doc);
    EXPECT_EQ(c.skip().error().text(), "repetition limit exceeded");
    // Each use of big replays 1002 events (start, 1000 scalars, end), so all 300 would come to
    // 300600. Stopping before the 300th alias shows that the charge counts replayed events rather
    // than aliases.
    EXPECT_LT(c.aliases_followed(), 300u);
  }
  {
    // Ordinary reuse of shared blocks stays far below the budget.
    std::string text = "defaults: &d {retries: 3, timeout: 10, headers: {a: b, c: d}}\nitems:\n";
    // Each use of the shared block replays 13 events, about 2600 for the 200 items.
    for (int i = 0; i < 200; ++i) text += "- {name: n" + std::to_string(i) + ", settings: *d}\n";
    EXPECT_EQ(walk_error(text), "");
  }
}

TEST(YamlCursor, NestingLimit) {
  // Each helper nests exactly n collections, so 128 and 129 test both sides of the default limit.
  const auto seqs = [](int n) { return repeat("[", n) + repeat("]", n); };
  const auto maps = [](int n) { return repeat("{a: ", n) + "x" + repeat("}", n); };
  const auto block = [](int n) {  // block mappings, each one column further in
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
    return out;
  };
  EXPECT_EQ(walk_error(seqs(128)), "");
  EXPECT_EQ(walk_error(seqs(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(walk_error(maps(128)), "");
  EXPECT_EQ(walk_error(maps(129)), "recursion limit exceeded at line 1 column 513");
  EXPECT_EQ(walk_error(block(128)), "");
  EXPECT_EQ(walk_error(block(129)), "recursion limit exceeded at line 129 column 129");
  EXPECT_EQ(walk_error(seqs(3), Limits{.max_depth = 3}), "");
  EXPECT_EQ(walk_error(seqs(4), Limits{.max_depth = 3}),
            "recursion limit exceeded at line 1 column 4");
  // Levels are given back: many siblings at one depth are fine.
  EXPECT_EQ(walk_error("[[[]]" + repeat(", [[]]", 300) + "]", Limits{.max_depth = 3}), "");
  // A replayed alias counts the levels of its anchored node where it is used.
  EXPECT_EQ(walk_error("a: &a [[1]]\nb: [*a]", Limits{.max_depth = 3}),
            "recursion limit exceeded at line 1 column 8");
  // The second argument raises the parser's nesting limit to 200 so that the events exist at all;
  // the cursor's own default then has to stop the skip at level 129.
  auto doc = read_events(seqs(200), 200);
  ASSERT_TRUE(doc);
  Cursor c(*doc);
  EXPECT_EQ(c.skip().error().text(), "recursion limit exceeded at line 1 column 129");
}

// The parser stops at the node that opens one level too many: a long run of openers costs no
// more than its first levels, whatever the nesting style.
TEST(YamlCursor, NestingLimitStopsTheParser) {
  // None of the brackets are closed, yet the nesting error is the one reported, because it arises
  // at the 129th opener, long before the end of the text.
  const std::string flow(80 * 1024, '[');
  auto doc = read_events(flow);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse(flow).error().text(), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse(repeat("{a: ", 40000)).error().text(),
            "recursion limit exceeded at line 1 column 513");
  // Each block sequence level takes two characters, so the 129th dash is at 128 * 2 + 1 = 257.
  EXPECT_EQ(parse(repeat("- ", 40000)).error().text(),
            "recursion limit exceeded at line 1 column 257");
  // With a limit of 3 passed to the parser, the fourth bracket fails.
  EXPECT_EQ(read_events(repeat("[", 10), 3).error().text(),
            "recursion limit exceeded at line 1 column 4");
}

}  // namespace
