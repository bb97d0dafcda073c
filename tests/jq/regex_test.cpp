/*
 * Runs jq's regex filters over small JSON inputs and compares the printed result with an expected
 * string. Tables of filter, input and output feed most tests, and a loop after each table runs its
 * rows and adds the filter text to a failure. An error that no filter catches comes back through
 * the same string, starting with "!jq error: ", so good and bad outcomes are both judged as text.
 * The last test calls the engine directly from several threads, to try patterns that are shared
 * between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "jq/jq.hpp"
#include "jq_support.hpp"

namespace {

using corvane::jq::run_jq;
using corvane::jq::testing::jq;

// The raw strings carry the delimiter `jq` because filters contain `)"`, which would end a plain
// raw string early.
TEST(JqRegex, Builtins) {
  struct Case { const char* filter; const char* input; const char* out; };
  // Empty matches explain the less obvious rows. `gsub("a*"; "-")` over "baaac" matches nothing
  // before b, then "aaa", then nothing before c and nothing at the end, which gives "-b--c-"; the
  // flag "n" drops the empty matches and leaves "b-c". In the row with `length`, the replacement's
  // input is the object of named captures, empty here, hence 0. Two patterns in one `sub` give two
  // outputs, each made from the untouched input.
  const Case cases[] = {
      // test and its modifiers
      {R"jq(test("^a.c$"))jq", R"jq("abc")jq", "true"},
      {R"jq(test("b"))jq", R"jq("abc")jq", "true"},
      {R"jq(test("^b"))jq", R"jq("abc")jq", "false"},
      {R"jq(test("ABC"))jq", R"jq("xabcx")jq", "false"},
      {R"jq(test("ABC"; "i"))jq", R"jq("xabcx")jq", "true"},
      {R"jq(test("ÉT"; "i"))jq", R"jq("été")jq", "true"},
      {R"jq(test("a b  c # letters"; "x"))jq", R"jq("abc")jq", "true"},
      {R"jq(test("a[ ]b"; "x"))jq", R"jq("a b")jq", "true"},
      {R"jq(test("a.c"))jq", R"jq("a\nc")jq", "false"},
      {R"jq(test("a.c"; "p"))jq", R"jq("a\nc")jq", "true"},
      {R"jq(test("\\d+"; null))jq", R"jq("x12")jq", "true"},
      {R"jq(test("a*"; "n"))jq", R"jq("bcd")jq", "false"},
      // split/2 and splits keep every piece, the empty ones at either end too
      {R"jq(split(", *"; null))jq", R"jq("a, b,c")jq", R"(["a","b","c"])"},
      {R"jq(split(","; null))jq", R"jq(",a,")jq", R"(["","a",""])"},
      {R"jq(split("x"; null))jq", R"jq("")jq", R"([""])"},
      {R"jq(split("B"; "i"))jq", R"jq("abc")jq", R"(["a","c"])"},
      {R"jq([splits(", *")])jq", R"jq("a, b,c,")jq", R"(["a","b","c",""])"},
      {R"jq([splits("é")])jq", R"jq("aébéc")jq", R"(["a","b","c"])"},
      // sub and gsub
      {R"jq(gsub("a"; "x"))jq", R"jq("banana")jq", R"("bxnxnx")"},
      {R"jq(sub("a"; "x"))jq", R"jq("banana")jq", R"("bxnana")"},
      {R"jq(sub("a"; "x"; "g"))jq", R"jq("banana")jq", R"("bxnxnx")"},
      {R"jq(gsub("A"; "x"; "i"))jq", R"jq("bAnana")jq", R"("bxnxnx")"},
      {R"jq(gsub("^a"; "x"))jq", R"jq("aaa")jq", R"("xaa")"},
      {R"jq(gsub("z"; "x"))jq", R"jq("aaa")jq", R"("aaa")"},
      {R"jq(gsub(""; "-"))jq", R"jq("abc")jq", R"("-a-b-c-")"},
      {R"jq(gsub(""; "-"))jq", R"jq("é€")jq", R"("-é-€-")"},
      {R"jq(gsub("€"; "E"))jq", R"jq("a€b€")jq", R"("aEbE")"},
      {R"jq(gsub("a*"; "-"))jq", R"jq("baaac")jq", R"("-b--c-")"},
      {R"jq(gsub("a*"; "-"; "n"))jq", R"jq("baaac")jq", R"("b-c")"},
      {R"jq(gsub("a|ab"; "X"))jq", R"jq("ab")jq", R"("Xb")"},
      {R"jq(gsub("a|ab"; "X"; "l"))jq", R"jq("ab")jq", R"("X")"},
      {R"jq(gsub("[0-9]+"; "<\(. | length)>"))jq", R"jq("a1b22")jq", R"("a<0>b<0>")"},
      {R"jq([sub("a", "b"; "x")])jq", R"jq("ab")jq", R"(["xb","ax"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(jq(c.filter, c.input), c.out) << c.filter;
}

// `try ... catch .` turns an error's message into ordinary output, so these rows pin the whole
// text. In `sub("a"; 1)` over "xa" the message names "x" because the text before the match is
// added to the replacement, and a string and a number do not add.
TEST(JqRegex, ReplacementStreamsAndInputErrors) {
  struct Case { const char* filter; const char* input; const char* out; };
  const Case cases[] = {
      // A replacement that gives several strings gives every combination, the first match's
      // choice varying fastest; one that gives none gives no output.
      {R"jq([gsub("p"; "a", "b")])jq", R"jq("pp")jq", R"(["aa","ba","ab","bb"])"},
      {R"jq([sub("(?<a>.)"; "\(.a|ascii_upcase)", "\(.a|ascii_downcase)")])jq", R"jq("aB")jq",
       R"(["AB","aB"])"},
      {R"jq([sub("a"; empty)])jq", R"jq("a")jq", "[]"},
      {R"jq(try sub("a"; 1) catch .)jq", R"jq("xa")jq", R"("string (\"x\") and number (1) cannot be added")"},
      // What is not a string cannot be matched; flags must be a string; a lone argument is the
      // pattern or [pattern, flags].
      {R"jq([.[] | try test("a") catch .])jq", R"jq([1, null])jq",
       R"(["number (1) cannot be matched, as it is not a string","null (null) cannot be matched, as it is not a string"])"},
      {R"jq(try splits("a") catch .)jq", "{}", R"("object ({}) cannot be matched, as it is not a string")"},
      {R"jq(try test("a"; 1) catch .)jq", R"jq("a")jq", R"("number (1) is not a string")"},
      {R"jq([test(["A", "i"]), test(["A"])])jq", R"jq("a")jq", "[true,false]"},
      {R"jq(try test({}) catch .)jq", R"jq("a")jq", R"("object not a string or array")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jq(c.filter, c.input), c.out) << c.filter;
}

TEST(JqRegex, BadPatternsAndModifiersAreJqErrors) {
  struct Case { const char* filter; const char* error; };
  // An entry may be a fragment of the message: some rows pin the pattern and its offset, others
  // just the reason.
  const Case cases[] = {
      {R"jq(test("("))jq", "( (at offset 0) is not a valid regex: missing )"},
      {R"jq(test("a"; "q"))jq", "q is not a valid modifier string"},
      {R"jq(gsub("a"; "b"; "gz"))jq", "gz is not a valid modifier string"},
      {R"jq(test(1))jq", "number not a string or array"},
      {R"jq(test("(a)\\1"))jq",
       "(a)\\1 (at offset 0) is not a valid regex: backreferences are not supported"},
      {R"jq(gsub("(a)\\1"; "x"))jq", "backreferences are not supported"},
      {R"jq(test("a(?=b)"))jq", "lookahead assertions are not supported"},
      {R"jq(test("(?<!a)b"))jq", "lookbehind assertions are not supported"},
      {R"jq(test("a++"))jq", "possessive quantifiers are not supported"},
      {R"jq(test("(?>a)"))jq", "atomic groups are not supported"},
      {R"jq(test("a{1000}{1000}"))jq", "is not a valid regex: bad repetition operator"},
      // Bounded program size.
      {R"jq(test("\\pL{1000}"))jq", "is not a valid regex: pattern too large"},
  };
  for (const auto& c : cases) {
    // The input is a string, so the error for a value that is not a string cannot come in place of
    // the one expected.
    const std::string got = jq(c.filter, R"("aab")");
    // The prefix tells a raised error from a filter that merely prints similar words.
    EXPECT_TRUE(got.starts_with("!jq error: ")) << c.filter << " -> " << got;
    EXPECT_NE(got.find(c.error), std::string::npos) << c.filter << " -> " << got;
  }
  // The error can be caught like any other.
  EXPECT_EQ(jq(R"jq(try test("(a)\\1") catch "no")jq", R"("aa")"), R"("no")");
}

TEST(JqRegex, HostilePatternsAndLongInputsFinish) {
  // Exponential for a backtracking matcher; must simply complete.
  const std::string as = "\"" + std::string(10'000, 'a') + "!\"";
  // The closing "!" keeps `$` from matching after the run of a's, so a backtracking matcher would
  // try each way of splitting 10,000 letters before giving up.
  EXPECT_EQ(jq(R"jq(test("(a+)+$"))jq", as), "false");
  EXPECT_EQ(jq(R"jq(test("^(a|aa)+$"))jq", as), "false");
  // Nothing matches from any starting point, so the text comes back whole: 10,000 letters and the
  // "!" make 10001.
  EXPECT_EQ(jq(R"jq(gsub("(a+)+$"; "x") | length)jq", as), "10001");
  // A long input, deep enough to exhaust the stack of a recursive matcher.
  std::string ab = "\"";
  for (int i = 0; i < 100'000; ++i) ab += "ab";
  ab += "\"";
  // The group repeats 200,000 times here, once for each letter.
  EXPECT_EQ(jq(R"jq(test("^(a|b)*$"))jq", ab), "true");
  // Each of the 100,000 b's ends a piece, and the last one leaves an empty piece behind it, hence
  // 100001.
  EXPECT_EQ(jq(R"jq([splits("b")] | length)jq", ab), "100001");
}

TEST(JqRegex, SharedPatternsAcrossThreads) {
  std::vector<std::thread> threads;
  // One slot for each thread, sized before any starts: no two threads write the same element and
  // the vector never reallocates. The counts are judged after the joins, on the main thread.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Half the patterns are shared, half differ per run and churn the pattern cache.
        const std::string re = i % 2 ? "[0-9]+" : "[0-9]{1," + std::to_string(i + 2) + "}";
        // The upper bound is at least 2 (i = 0 gives `{1,2}`), so "22" is one match and both kinds
        // of pattern give "a#b#c". A bound of 1 would give "a#b##c".
        auto out = run_jq("gsub(\"" + re + "\"; \"#\")", boost::json::value("a1b22c"));
        if (out && *out == boost::json::value("a#b#c")) ++ok[t];
      }
    });
  }
  // Joining comes first: it makes the threads' writes to `ok` visible here, and a thread still
  // joinable when destroyed would end the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 200);
}

}  // namespace
