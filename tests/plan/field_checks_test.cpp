// The field checks applied while a configuration is read: cron expressions, zone names, action
// lists and trimmed connection texts, through the configuration reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"

namespace corvane::plan {
namespace {

// The body is placed under interface i, so each of its lines has to start with four spaces to
// become a field of that interface.
std::string interface_yaml(const std::string& body) {
  return "name: t\ninterfaces:\n  i:\n" + body;
}

// "ok" or the reader's message.
std::string outcome(const std::string& yaml) {
  auto config = config::read_integration_config_yaml(yaml);
  return config ? "ok" : config.error();
}

TEST(FieldChecks, RefusalsCarryTheirMessages) {
  struct Case {
    std::string yaml;
    std::string message;  // the message the reader's error must end with; "ok" when accepted
  };
  // Fields are counted after trimming and splitting at runs of blanks and tabs, so the first row
  // has five and a blank text has 0. Zone names are trimmed too, but their case counts: utc is
  // refused. Actions without a name count as equal to each other, shown as None. Names need to be
  // unique only within one list, so a nested A may sit below an outer A. Where an A without a
  // lookup has actions and a second A follows, the missing lookup is reported, not the duplicate.
  // Quotes within a name are escaped in the message.
  const std::vector<Case> cases = {
      {interface_yaml("    schedule: {enabled: true, cron: \" */5 \\t * *  * * \"}\n"
                      "    actions: []\n"),
       "ok"},
      {interface_yaml("    schedule: {enabled: true, cron: \"0 */5 * * * *\"}\n    actions: []\n"),
       "Cron expression must be 5 fields (minute-level granularity). Got 6 fields: "
       "'0 */5 * * * *'"},
      {interface_yaml("    schedule: {enabled: true, cron: \"   \"}\n    actions: []\n"),
       "Cron expression must be 5 fields (minute-level granularity). Got 0 fields: ''"},
      {interface_yaml("    schedule: {enabled: true, cron: \"@daily\"}\n    actions: []\n"),
       "Cron expression must be 5 fields (minute-level granularity). Got 1 fields: '@daily'"},
      {interface_yaml("    schedule: {enabled: true, cron: \"* * * * *\", timezone: \" UTC \"}\n"
                      "    actions: []\n"),
       "ok"},
      {interface_yaml("    schedule: {enabled: true, cron: \"* * * * *\", "
                      "timezone: \" Mars/Base \"}\n"
                      "    actions: []\n"),
       "Invalid timezone 'Mars/Base'. Use an IANA timezone name like 'UTC' or "
       "'America/New_York'."},
      {interface_yaml("    schedule: {enabled: true, cron: \"* * * * *\", timezone: utc}\n"
                      "    actions: []\n"),
       "Invalid timezone 'utc'. Use an IANA timezone name like 'UTC' or 'America/New_York'."},
      {interface_yaml("    actions: [{name: A}, {name: A}]\n"),
       "Duplicate action name found: 'Some(\"A\")'"},
      {interface_yaml("    actions: [{}, {}]\n"), "Duplicate action name found: 'None'"},
      {interface_yaml("    actions: [{name: A, lookup: x, actions: [{name: A}, {name: A}]}]\n"),
       "Duplicate nested action name found: 'Some(\"A\")'"},
      {interface_yaml("    actions: [{name: A, lookup: x, actions: [{}, {}]}]\n"),
       "Duplicate nested action name found: 'None'"},
      {interface_yaml("    actions: [{name: A, actions: []}]\n"),
       "Action 'Some(\"A\")' has nested actions but no lookup defined"},
      {interface_yaml("    actions: [{name: A, lookup: x, actions: []}]\n"), "ok"},
      {interface_yaml("    actions: [{name: A, lookup: x, actions: [{name: B, actions: []}]}]\n"),
       "Nested action 'Some(\"B\")' has actions but no lookup defined"},
      {interface_yaml("    actions: [{name: A, actions: []}, {name: A}]\n"),
       "Action 'Some(\"A\")' has nested actions but no lookup defined"},
      {interface_yaml("    actions: [{name: A, lookup: x, actions: [{name: A}]}, {name: B}]\n"),
       "ok"},
      {interface_yaml("    actions: [{name: \"Q\\\"d\"}, {name: \"Q\\\"d\"}]\n"),
       "Duplicate action name found: 'Some(\"Q\\\"d\")'"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.yaml);
    // The word ok must match in full; an error may have text in front of the message, so only its
    // end is compared.
    if (c.message == "ok") {
      EXPECT_EQ(got, "ok") << c.yaml;
    } else {
      EXPECT_TRUE(got.ends_with(c.message)) << c.yaml << "\n got: " << got;
    }
  }
}

TEST(FieldChecks, InvalidCronNamesTheParsersReason) {
  const std::string got =
      outcome(interface_yaml("    schedule: {enabled: true, cron: \"61 * * * *\"}\n"
                             "    actions: []\n"));
  // 61 passes the count of five fields and fails later as a minute. The rest of the message is
  // left open, since it comes from the cron parser.
  EXPECT_NE(got.find("Invalid cron expression '61 * * * *': "), std::string::npos) << got;
}

TEST(FieldChecks, StoredValues) {
  auto config = config::read_integration_config_yaml(
      "name: t\n"
      "global:\n"
      "  databases:\n"
      "    main: {driver: postgres, dbname: \"  orders \", auth_source: \" admin \", host: \"  \","
      " user: ~}\n"
      "interfaces:\n"
      "  i:\n"
      "    schedule: {enabled: true, cron: \" */5 \\t * *  * * \", timezone: \"  \"}\n"
      "    actions: []\n"
      "  j:\n"
      "    schedule: {enabled: true, cron: \"* * * * *\", timezone: \" Europe/Berlin \"}\n"
      "    actions: []\n");
  ASSERT_TRUE(config) << config.error();
  const auto& schedule = *config->interfaces.at("i")->schedule;
  // Only the ends are trimmed: the tab and the double blank inside the expression are stored as
  // written.
  EXPECT_EQ(schedule.cron, "*/5 \t * *  * *");
  // A blank zone is stored as unset and isn't refused as an invalid name.
  EXPECT_EQ(schedule.timezone, std::nullopt);
  EXPECT_EQ(config->interfaces.at("j")->schedule->timezone, "Europe/Berlin");
  const auto& db = config->global->databases->at("main");
  EXPECT_EQ(db.dbname, "orders");
  // Trimming is decided field by field: dbname loses its outer blanks, auth_source keeps them.
  EXPECT_EQ(db.auth_source, " admin ");
  EXPECT_EQ(db.host, "");
  // A YAML null leaves user unset, while the blank host above stays set after trimming.
  EXPECT_EQ(db.user, std::nullopt);
}

}  // namespace
}  // namespace corvane::plan
