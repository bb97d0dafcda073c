#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/types/integration_config.hpp"
#include "loading/config_registry.hpp"
#include "loading/interface_lookup.hpp"

namespace corvane::loading {
namespace {

std::shared_ptr<const ConfigStore> store_of(const std::string& yaml) {
  auto read = config::read_integration_config_yaml(yaml);
  EXPECT_TRUE(read) << read.error();
  if (!read) return nullptr;
  auto config = std::make_shared<const config::IntegrationConfig>(std::move(*read));
  return std::make_shared<const ConfigStore>(
      file_store(std::move(config), ConfigOrigin::Directory, "/unused", {}, false));
}

// A configuration named `name` whose interface `echo` answers with `{"from": <tag>}`, with the
// trigger lines given.
std::shared_ptr<const ConfigStore> echo_config(const std::string& name, const std::string& tag,
                                               const std::string& triggers) {
  return store_of("name: " + name + "\ninterfaces:\n  echo:\n" + triggers +
                  "    actions:\n      - {name: Who, json_output: {from: " + tag + "}}\n");
}

std::string tag_of(const HeldInterface* held) {
  if (held == nullptr) return "none";
  return held->config()->name + "@" + held->store->path->string();
}

std::shared_ptr<const ConfigStore> at(std::shared_ptr<const ConfigStore> store,
                                      const std::string& path) {
  auto copy = std::make_shared<ConfigStore>(*store);
  copy->path = path;
  return copy;
}

// An entry holding no configuration (a file that failed to read): it serves nothing.
std::shared_ptr<const ConfigStore> without_config(std::shared_ptr<const ConfigStore> store) {
  auto copy = std::make_shared<ConfigStore>(*store);
  copy->config = nullptr;
  return copy;
}

// An entry whose configuration holds an interface name with no interface behind it, beside its
// own: the empty name claims nothing.
std::shared_ptr<const ConfigStore> with_an_empty_interface(std::shared_ptr<const ConfigStore> store) {
  auto config = std::make_shared<config::IntegrationConfig>(*store->config);
  config->interfaces["echo"] = nullptr;
  auto copy = std::make_shared<ConfigStore>(*store);
  copy->config = std::move(config);
  return copy;
}

// An entry whose configuration has schedules, under a store that does not schedule them.
std::shared_ptr<const ConfigStore> not_scheduling(std::shared_ptr<const ConfigStore> store) {
  auto copy = std::make_shared<ConfigStore>(*store);
  copy->schedule = false;
  return copy;
}

// Of the configurations holding an interface of the name the trigger runs, the first by
// configuration name wins, then the first by key; whatever the order the entries come in, and
// whether the configurations that come first hold the name for another trigger only.
TEST(InterfaceLookup, EachTriggerTakesTheFirstConfigurationByNameThatRunsIt) {
  const std::string ws = "    ws: \"on\"\n";
  const std::string mqtt = "    mqtt: reading\n";
  // Keys in the opposite order of the names, so that neither key nor map order gives the answer.
  std::vector<InterfaceLookup::Keyed> entries = {
      {"/d/1.yaml", at(echo_config("zeta", "z", ws + mqtt), "/d/1.yaml")},
      {"/d/2.yaml", at(echo_config("mid", "m2", ws), "/d/2.yaml")},
      {"/d/3.yaml", at(echo_config("mid", "m1", mqtt), "/d/3.yaml")},
      {"/d/4.yaml", at(echo_config("alpha", "a", ""), "/d/4.yaml")},
      {"/d/5.yaml", nullptr},
      {"/d/6.yaml", without_config(at(echo_config("aardvark", "x", ws), "/d/6.yaml"))},
      {"/d/0.yaml",
       with_an_empty_interface(at(store_of("name: omega\ninterfaces:\n  other:\n"
                                           "    actions: [{name: A, json_output: 1}]\n"),
                                  "/d/0.yaml"))},
  };
  struct Case {
    Trigger trigger;
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {Trigger::Cli, "echo", "alpha@/d/4.yaml"},
      {Trigger::WebSocket, "echo", "mid@/d/2.yaml"},
      {Trigger::Mqtt, "echo", "mid@/d/3.yaml"},
      {Trigger::Cli, "missing", "none"},
      {Trigger::WebSocket, "missing", "none"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    const InterfaceLookup lookup(entries);
    for (const auto& c : cases) {
      EXPECT_EQ(tag_of(lookup.find(c.trigger, c.name)), c.expected)
          << c.name << " trigger " << static_cast<int>(c.trigger) << " pass " << pass;
    }
    ASSERT_EQ(lookup.configs().size(), 5u);
    EXPECT_EQ(lookup.configs()[0]->name, "alpha");
    EXPECT_EQ(lookup.entries()[1].first, "/d/2.yaml");
    ASSERT_EQ(lookup.each(Trigger::Mqtt).size(), 1u);
    EXPECT_EQ(tag_of(&lookup.each(Trigger::Mqtt)[0]), "mid@/d/3.yaml");
    std::reverse(entries.begin(), entries.end());
  }
}

// A scheduled run knows its configuration by name: of two files of one name, the first by key is
// the one it runs in and the only one whose schedules are given.
TEST(InterfaceLookup, SchedulesComeFromTheConfigurationANameFinds) {
  const std::string on = "    schedule: {cron: \"0 1 * * *\", enabled: true}\n";
  const std::string off = "    schedule: {cron: \"0 1 * * *\", enabled: false}\n";
  const InterfaceLookup lookup({
      {"/s/b.yaml", at(echo_config("nightly", "second", on), "/s/b.yaml")},
      {"/s/a.yaml", at(echo_config("nightly", "first", on), "/s/a.yaml")},
      {"/s/c.yaml", at(echo_config("idle", "idle", off), "/s/c.yaml")},
      {"/s/d.yaml", not_scheduling(at(echo_config("quiet", "quiet", on), "/s/d.yaml"))},
  });
  ASSERT_TRUE(lookup.config_named("nightly"));
  EXPECT_EQ(lookup.config_named("nightly"), lookup.entries()[1].second->config);
  EXPECT_EQ(lookup.entries()[1].first, "/s/a.yaml");
  EXPECT_FALSE(lookup.config_named("none"));
  ASSERT_EQ(lookup.scheduled().size(), 1u);
  EXPECT_EQ(tag_of(&lookup.scheduled()[0]), "nightly@/s/a.yaml");
}

// Of a file after the first of its name, the rule leaves out its enabled schedules and each
// interface a trigger takes from another file (by file, with the triggers); a file nothing of
// which is left out is not listed, and neither is the first.
TEST(InterfaceLookup, WhatTheRuleLeavesOutOfALaterFileOfOneName) {
  const std::string on = "    schedule: {cron: \"0 1 * * *\", enabled: true}\n";
  const std::string off = "    schedule: {cron: \"0 1 * * *\", enabled: false}\n";
  const std::string ws = "    ws: \"on\"\n";
  const std::string mqtt = "    mqtt: reading\n";
  auto two = [](const std::string& name, const std::string& first, const std::string& second) {
    return store_of("name: " + name + "\ninterfaces:\n  echo:\n" + first +
                    "    actions: [{name: A, json_output: 1}]\n  other:\n" + second +
                    "    actions: [{name: A, json_output: 1}]\n");
  };
  const InterfaceLookup lookup({
      {"/s/c.yaml", at(two("shop", ws + mqtt + on, on), "/s/c.yaml")},
      {"/s/a.yaml", at(echo_config("shop", "a", ws + on), "/s/a.yaml")},
      {"/s/b.yaml", at(two("shop", off, mqtt), "/s/b.yaml")},
      {"/s/0.yaml", at(echo_config("early", "e", mqtt), "/s/0.yaml")},
      {"/s/d.yaml", at(store_of("name: alone\ninterfaces:\n  solo:\n" + on +
                                "    actions: [{name: A, json_output: 1}]\n"),
                       "/s/d.yaml")},
  });
  auto described = [](const LeftOutFile& file) {
    std::string out = file.store->path->string() + " after " + file.first->path->string() + ":";
    for (const auto& s : file.schedules) out += " schedule " + s;
    for (const auto& t : file.taken) {
      out += " " + t.interface + " from " + t.from->path->string() + " for";
      for (const Trigger trigger : t.triggers) out += " " + std::to_string(static_cast<int>(trigger));
    }
    return out;
  };
  std::vector<std::string> found;
  for (const auto& file : lookup.left_out()) found.push_back(described(file));
  // cli 0, WebSocket 1, MQTT 2. `early` sorts first, so its `echo` holds cli and MQTT for all.
  EXPECT_EQ(found, (std::vector<std::string>{
                       "/s/b.yaml after /s/a.yaml: echo from /s/0.yaml for 0",
                       "/s/c.yaml after /s/a.yaml: schedule echo schedule other echo from "
                       "/s/a.yaml for 1 echo from /s/0.yaml for 2 0 other from /s/b.yaml for 0",
                   }));
}

// The registry's lookup follows every change, and is built before the change is announced: a
// listener finds the change in it.
TEST(InterfaceLookup, TheRegistrysLookupIsBuiltAtEachChange) {
  ConfigRegistry registry;
  EXPECT_EQ(registry.lookup()->find(Trigger::Cli, "echo"), nullptr);
  const auto before = registry.lookup();
  EXPECT_EQ(registry.lookup(), before);  // nothing changed, nothing rebuilt

  std::string seen;
  auto listening = on_configs_changed([&] {
    seen = tag_of(registry.lookup()->find(Trigger::WebSocket, "echo"));
  });
  registry.replace("/r/b.yaml", at(echo_config("b", "b", "    ws: \"on\"\n"), "/r/b.yaml"));
  EXPECT_EQ(seen, "b@/r/b.yaml");
  registry.replace("/r/a.yaml", at(echo_config("a", "a", "    ws: \"on\"\n"), "/r/a.yaml"));
  EXPECT_EQ(seen, "a@/r/a.yaml");
  EXPECT_EQ(registry.remove(std::filesystem::path("/r/a.yaml")), 1u);
  EXPECT_EQ(seen, "b@/r/b.yaml");
  EXPECT_EQ(registry.remove_where([](const std::string&) { return true; }), 1u);
  EXPECT_EQ(seen, "none");
  EXPECT_NE(registry.lookup(), before);
}

}  // namespace
}  // namespace corvane::loading
