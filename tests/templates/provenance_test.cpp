#include <gtest/gtest.h>

#include <string>

#include "templates/provenance.hpp"

namespace {

using namespace corvane::templates;

const std::string open = "\uE010";
const std::string close = "\uE011";

TEST(Provenance, MarksRunData) {
  EXPECT_EQ(as_data("x"), open + "x" + close);
  EXPECT_EQ(as_data(""), open + close);
  // Marks a value carried are dropped: spans never nest, and none closes early.
  EXPECT_EQ(as_data("a" + open + "b" + close + "c" + close), open + "abc" + close);
  EXPECT_TRUE(holds_data("x" + as_data("y")));
  EXPECT_FALSE(holds_data("x" + close));
  const std::string text = "k " + as_data("v|w") + " z";
  EXPECT_EQ(data_span_end(text, 2), text.size() - 2);
  EXPECT_EQ(data_span_end(open + "never closed", 0), std::string::npos);
  EXPECT_EQ(without_data_marks(text), "k v|w z");
  // Other private-use characters the engine uses stay.
  EXPECT_EQ(without_data_marks("a\uE001" + open + "\uE002" + close), "a\uE001\uE002");
}

// The one decision of what a marker may read: from who spelled it, never from what it says,
// except that a trusted name spelled with run data stays text.
TEST(Provenance, ReferenceReach) {
  struct Case {
    const char* reference;
    Spelling spelling;
    Reach reach;
  };
  const Case cases[] = {
      // Written by the configuration (and its trusted values): every source.
      {"env::SECRET", {false, false}, Reach::Sources},
      {"var::key", {false, true}, Reach::Sources},
      {"body::name", {false, false}, Reach::Sources},
      // Run data took part: run data only, whatever it names.
      {"body::name", {true, false}, Reach::RunData},
      {"FetchUser::email", {true, false}, Reach::RunData},
      {"x -> path(a|var::k|)", {true, false}, Reach::RunData},
      {"state::cursor", {true, false}, Reach::RunData},
      // A trusted name, in any escaping form, stays what it is.
      {"env::SECRET", {true, false}, Reach::Text},
      {" secret::db::password ", {true, false}, Reach::Text},
      {"json_esc(env::SECRET)", {true, false}, Reach::Text},
      {"'cx_var::token'", {true, false}, Reach::Text},
      {"\"var::key\"", {true, false}, Reach::Text},
      {"single_quote(template::t)", {true, false}, Reach::Text},
      {"double_quote(var::k)", {true, false}, Reach::Text},
      {"json_stringify(secret::s)", {true, false}, Reach::Text},
      {"uuid", {true, false}, Reach::Text},
      // Run data together with a confidential value: nothing at all.
      {"FetchUser::email", {true, true}, Reach::Nothing},
      {"env::SECRET", {true, true}, Reach::Nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference_reach(c.reference, c.spelling), c.reach)
        << c.reference << " data=" << c.spelling.data << " confidential=" << c.spelling.confidential;
  }
}

}  // namespace
