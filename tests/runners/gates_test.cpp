// Dependency gates over the published records: references, thresholds and the four verdicts.

#include <gtest/gtest.h>

#include "runners/gates.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using testing::State;
using Kind = GateVerdict::Kind;

// A, B, C in the given states; the gated action D sits at index 3.
RecordList list_of(State a, State b, State c) {
  // Each record's index equals its place in the list, and the three states are positional, so a
  // row's first state belongs to A even when its condition names B alone.
  return {testing::in_state(testing::record(0, "A"), a),
          testing::in_state(testing::record(1, "B"), b),
          testing::in_state(testing::record(2, "C"), c)};
}

// D is made afresh for each check and is not in the list itself. Its name is what the expected
// refusal texts quote.
ActionRun gated() { return testing::record(3, "D"); }

config::RunCondition names(std::vector<std::string> n) { return config::RunCondition(n); }
// Builds the detailed form of a condition, which can carry a threshold. Passing nullopt leaves the
// threshold unset but still takes the detailed route, which the table tells apart from the plain
// list made by `names`.
config::RunCondition threshold(std::vector<std::string> n, std::optional<std::uint32_t> at_least) {
  config::RunOnConfig c;
  c.actions = std::move(n);
  c.at_least = at_least;
  return config::RunCondition(c);
}

enum class Gate { DependsOn, Succeeded, Failed };

// One row: a gate, its condition, the states of A, B and C, and the exact verdict expected from
// them.
struct GateCase {
  const char* label;
  Gate gate;
  config::RunCondition condition;
  State a, b, c;
  Kind kind;
  // Compared in full. Rows expecting Ready or NotReady leave it empty, while a Skip row holds
  // either the skipped dependency's name or nothing.
  std::string text;
};

TEST(DependencyGates, VerdictTable) {
  const std::string not_enough = "not enough actions can succeed for 'D'";
  // Thresholds turn on what can still happen. For 2 of 3 with A failed and B ok, a running C could
  // still make 1 + 1 = 2, so the gate waits; once C fails too, 1 is the most there can be and the
  // gate refuses. The failure gate differs in its outcome: at least 1 failure over two successes
  // is out of reach, and that skips instead of refusing.
  const std::vector<GateCase> cases = {
      {"unknown first reference refuses", Gate::DependsOn, names({"X"}), State::Ok, State::Ok,
       State::Ok, Kind::Refused,
       "no previous action 'X' exists to work (in `depends_on` of 'D')"},
      {"unknown reference of a failure branch names its key", Gate::Failed, names({"X"}),
       State::Ok, State::Ok, State::Ok, Kind::Refused,
       "no previous action 'X' exists to work (in `run_when_failed` of 'D')"},
      {"a running reference decides before an unknown one", Gate::DependsOn, names({"A", "X"}),
       State::Running, State::Ok, State::Ok, Kind::NotReady, ""},
      {"all completed, failures included", Gate::DependsOn, names({"A", "B"}), State::Failed,
       State::Skipped, State::Ok, Kind::Ready, ""},
      {"empty list is ready", Gate::DependsOn, names({}), State::Running, State::Running,
       State::Running, Kind::Ready, ""},
      {"at_least 1 with a failed one is enough", Gate::DependsOn, threshold({"A", "B"}, 1),
       State::Failed, State::Running, State::Ok, Kind::Ready, ""},
      {"at_least above the count refuses", Gate::DependsOn, threshold({"A", "B"}, 3), State::Ok,
       State::Ok, State::Ok, Kind::Refused,
       "`at_least` value 3 exceeds the number of actions in depends_on 'D'"},
      {"an empty detailed list refuses with 0", Gate::Succeeded, threshold({}, std::nullopt),
       State::Ok, State::Ok, State::Ok, Kind::Refused,
       "`at_least` value 0 exceeds the number of actions in when_succeeded 'D' (the key "
       "`run_when_succeeded`)"},
      {"succeeded: failed dependency refuses", Gate::Succeeded, names({"A"}), State::Failed,
       State::Ok, State::Ok, Kind::Refused, "action 'A' did not succeed"},
      {"succeeded: empty error list is a failure", Gate::Succeeded, names({"A"}),
       State::FailedEmptyList, State::Ok, State::Ok, Kind::Refused, "action 'A' did not succeed"},
      {"succeeded: skipped dependency skips naming it", Gate::Succeeded, names({"B"}), State::Ok,
       State::Skipped, State::Ok, Kind::Skip, "B"},
      {"succeeded 2 of 3, one running: not ready", Gate::Succeeded, threshold({"A", "B", "C"}, 2),
       State::Failed, State::Ok, State::Running, Kind::NotReady, ""},
      {"succeeded 2 of 3, the running one failed", Gate::Succeeded,
       threshold({"A", "B", "C"}, 2), State::Failed, State::Ok, State::Failed, Kind::Refused,
       not_enough},
      {"failed: skipped dependency did not fail", Gate::Failed, names({"A"}), State::Skipped,
       State::Ok, State::Ok, Kind::Skip, ""},
      {"failed: all failed", Gate::Failed, names({"A", "B"}), State::Failed,
       State::FailedEmptyList, State::Ok, Kind::Ready, ""},
      {"failed at_least 1 over two successes skips", Gate::Failed, threshold({"A", "B"}, 1),
       State::Ok, State::Ok, State::Ok, Kind::Skip, ""},
      {"failed at_least 1, one still running", Gate::Failed, threshold({"A", "B"}, 1), State::Ok,
       State::Running, State::Ok, Kind::NotReady, ""},
  };
  for (const auto& c : cases) {
    auto list = list_of(c.a, c.b, c.c);
    // Every Gate value has a case below, so the verdict is assigned before it is read. A new Gate
    // value needs its own case, or the row would compare a default verdict.
    GateVerdict v;
    switch (c.gate) {
      case Gate::DependsOn: v = check_depends_on(gated(), list, c.condition); break;
      case Gate::Succeeded: v = check_when_succeeded(gated(), list, c.condition); break;
      case Gate::Failed: v = check_when_failed(gated(), list, c.condition); break;
    }
    // EXPECT rather than ASSERT, so one wrong row is reported by its label and the remaining rows
    // still run.
    EXPECT_EQ(v.kind, c.kind) << c.label;
    EXPECT_EQ(v.text, c.text) << c.label;
  }
}

TEST(DependencyGates, ReferenceForms) {
  // Two records bear names that look like index references, so that lookup by name and lookup by
  // position can be told apart.
  RecordList list = {testing::record(0, "first"), testing::record(1, "cx.action.1"),
                     testing::record(2, "third"), testing::record(3, "cx.action.-1")};
  auto name_at = [&](std::string_view ref, std::uint64_t index) -> std::string {
    const auto* r = resolve_action_reference(ref, index, list);
    return r ? *r->name : "<none>";
  };
  // Counts back from the asking position: 2 gives record 1, while 0 has nothing before it.
  EXPECT_EQ(name_at("previous", 2), "cx.action.1");
  EXPECT_EQ(name_at("previous", 0), "<none>");
  EXPECT_EQ(name_at("cx.action.1", 3), "cx.action.1");
  EXPECT_EQ(name_at("cx.action.+1", 3), "cx.action.1");  // by index
  EXPECT_EQ(name_at("cx.action.2", 3), "third");         // by index, named otherwise
  EXPECT_EQ(name_at("cx.action.-1", 3), "cx.action.-1");  // a plain name
  // A sign without digits is no index, and no record bears that text as its name.
  EXPECT_EQ(name_at("cx.action.+", 3), "<none>");
  EXPECT_EQ(name_at("cx.action.99999999999999999999", 3), "<none>");  // overflow: a name
  EXPECT_EQ(name_at("First", 3), "<none>");  // case-sensitive
}

}  // namespace
}  // namespace corvane::runners
