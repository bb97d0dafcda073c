#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/resolution/marked_slots.hpp"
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

// A text as a message may show it: each noted value replaced by its marker, in one pass and the
// longest first, a short value only where it stands as a word, and the form JSON writes of it.
TEST(Provenance, ShownTextNamesTheMarkerInPlaceOfEachValue) {
  using corvane::config::HiddenValue;
  const std::vector<HiddenValue> hidden = {
      {"Secret-Of-A", "a|cx_var::secret|"},
      {"5", "a|var::max|"},
      {"say \"hi\"", "a|var::quoted|"},
      // Its value stands in the marker that replaces the first: one pass leaves it there.
      {"cx_var", "a|var::word|"},
      {"Secret", "a|var::short|"},
      {"", "a|var::empty|"},
      {R"({"user":"Doc-Member","list":["x9"]})", "a|var::document|"},
  };
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"/x::is_equal_to: expected Secret-Of-A, got wrong",
       "/x::is_equal_to: expected a|cx_var::secret|, got wrong"},
      // A long value wherever it stands, inside a word too.
      {"xSecret-Of-Ax", "xa|cx_var::secret|x"},
      // A short one only as a word of its own.
      {"15 not less than 5", "15 not less than a|var::max|"},
      {"5,5 5x x5 (5)", "a|var::max|,a|var::max| 5x x5 (a|var::max|)"},
      {"expected \"say \\\"hi\\\"\", got 1", "expected \"a|var::quoted|\", got 1"},
      {"expected say \"hi\"", "expected a|var::quoted|"},
      // The longest value first, where a shorter one starts it.
      {"Secret-Of-A and Secret", "a|cx_var::secret| and a|var::short|"},
      // A text of a JSON document, where a message quotes one part of it.
      {"expected \"Doc-Member\", got x9", "expected \"a|var::document|\", got a|var::document|"},
      {"nothing to hide", "nothing to hide"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_text(c.text, hidden), c.shown) << c.text;
  EXPECT_EQ(shown_text("Secret-Of-A", {}), "Secret-Of-A");
}

}  // namespace
