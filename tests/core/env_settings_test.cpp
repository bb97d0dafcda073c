/*
 * Checks how settings are read from environment variables: a store URL, a cluster switch, a
 * positive number, and a family of rules for on/off values. Tests that need a real variable set it
 * through ScopedEnv, whose destructor puts the earlier state back before the next row or test
 * runs. The switch rules take the value as an argument, so their table needs no environment at
 * all. Unset and empty are separate rows throughout, because a reader may treat them differently.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/env_settings.hpp"

namespace {

// Sets (or unsets) one variable for the length of a test.
class ScopedEnv {
 public:
  // An empty optional unsets the variable, while an empty string sets it to nothing.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate the text
    // getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist before, so it is removed rather than left as
    // an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvSettings, DurableStoreUrl) {
  struct Case { std::optional<std::string> raw; std::optional<std::string> url; };
  // Blanks at both ends are trimmed, including the no-break and ideographic spaces, and a value
  // with nothing left counts as no URL.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {"\xC2\xA0 postgres://db/x \xE3\x80\x80", "postgres://db/x"},
      {"postgres://u:p@h/db", "postgres://u:p@h/db"},
      {"postgres://db/\xFF", std::nullopt},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE__DATABASE_URL", c.raw);
    EXPECT_EQ(corvane::env::durable_store_url(), c.url) << c.raw.value_or("<unset>");
  }
}

TEST(EnvSettings, IsClustered) {
  struct Case { std::optional<std::string> raw; bool on; };
  // Case and outer blanks do not matter, but the word must match whole: "t rue" keeps its inner
  // blank and is off, as are y and enabled.
  const Case cases[] = {
      {" TRUE ", true}, {"True", true}, {"1", true},   {"on", true},     {"YES", true},
      {"\ttrue\n", true}, {"2", false}, {"0", false},  {"false", false}, {"y", false},
      {"enabled", false}, {"", false},  {std::nullopt, false}, {"t rue", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE__CLUSTERED", c.raw);
    EXPECT_EQ(corvane::env::is_clustered(), c.on) << c.raw.value_or("<unset>");
  }
}

TEST(EnvSettings, EnvUsize) {
  // No row holds 64 as its input, so a result of 64 shows that the value was refused.
  constexpr std::uint64_t fallback = 64;
  struct Case { std::optional<std::string> raw; std::uint64_t value; };
  // One leading plus is allowed, but blanks are not trimmed. Zero and numbers beyond 64 bits give
  // the fallback instead of being clamped. The limit is on the value, not the digit count, so a
  // long run of zeros before 7 still reads as 7.
  const Case cases[] = {
      {"+12", 12},
      {"12", 12},
      {"12 ", fallback},
      {" 12", fallback},
      {"-1", fallback},
      {"0", fallback},
      {"+0", fallback},
      {"", fallback},
      {"+", fallback},
      {"1_000", fallback},
      {"++1", fallback},
      {"18446744073709551616", fallback},
      {"18446744073709551615", 18446744073709551615ull},
      {"00000000000000000000007", 7},
      {std::nullopt, fallback},
      {"1\xFF", fallback},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE__MAX_DETACHED_RUNS", c.raw);
    EXPECT_EQ(corvane::env::env_usize("CORVANE__MAX_DETACHED_RUNS", fallback), c.value)
        << c.raw.value_or("<unset>");
  }
}

TEST(EnvSettings, ReadersDoNotCache) {
  {
    ScopedEnv env("CORVANE__CLUSTERED", "yes");
    EXPECT_TRUE(corvane::env::is_clustered());
  }
  // A reader that kept the first answer would still report yes here.
  ScopedEnv env("CORVANE__CLUSTERED", "no");
  EXPECT_FALSE(corvane::env::is_clustered());
}

// Every switch rule against the same values, so that a change to one rule shows as a changed
// column. Columns: exactly, any case, not off, word, true-or-yes, true-or-on, stated.
TEST(EnvSettings, SwitchRules) {
  using namespace corvane::env;
  struct Case {
    std::optional<std::string> value;
    bool exactly, any_case, not_off, word, true_or_yes, true_or_on;
    // Three outcomes: stated on, stated off, or none when the value says neither.
    std::optional<bool> stated;
  };
  const std::optional<bool> none;
  // Rows differ by trimming and by word list. " false" counts as not off because that rule does
  // not trim, yet stated trims it and reports off. The no-break space is trimmed by word and
  // true-or-on, but not by true-or-yes or stated.
  const Case cases[] = {
      {std::nullopt, false, false, true, false, false, false, none},
      {"", false, false, true, false, false, false, none},
      {"1", true, true, true, true, true, true, true},
      {"true", true, true, true, true, true, true, true},
      {"TRUE", false, true, true, true, true, true, true},
      {" true ", false, false, true, true, true, true, true},
      {"\xC2\xA0true", false, false, true, true, false, true, none},  // no-break space
      {"yes", false, false, true, true, true, false, none},
      {"On", false, false, true, true, false, true, none},
      {"0", false, false, false, false, false, false, false},
      {"False", false, false, false, false, false, false, false},
      {" false", false, false, true, false, false, false, false},
      {"OFF", false, false, false, false, false, false, none},
      {"2", false, false, true, false, false, false, none},
      {"\xFF", false, false, true, false, false, false, none},  // not UTF-8
  };
  for (const auto& c : cases) {
    // The view borrows from the row, which outlives it, and stays empty for an unset value.
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    const std::string shown = c.value ? "'" + *c.value + "'" : "(unset)";
    EXPECT_EQ(switch_on_exactly(v), c.exactly) << shown;
    EXPECT_EQ(switch_on_any_case(v), c.any_case) << shown;
    EXPECT_EQ(switch_not_off(v), c.not_off) << shown;
    EXPECT_EQ(switch_on_word(v), c.word) << shown;
    EXPECT_EQ(switch_on_true_or_yes(v), c.true_or_yes) << shown;
    EXPECT_EQ(switch_on_true_or_on(v), c.true_or_on) << shown;
    // switch_stated takes a plain view, so the unset row has nothing to pass and is skipped.
    if (v) EXPECT_EQ(switch_stated(*v), c.stated) << shown;
  }
  {
    ScopedEnv set("CORVANE_TEST_SWITCH_RAW", std::string(" x "));
    EXPECT_EQ(raw_value("CORVANE_TEST_SWITCH_RAW"), std::optional<std::string_view>(" x "));
  }
  // ScopedEnv has restored the earlier state, so this expects the variable to be unset outside the
  // test.
  EXPECT_EQ(raw_value("CORVANE_TEST_SWITCH_RAW"), std::nullopt);
}

}  // namespace
