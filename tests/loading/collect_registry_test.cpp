/*
 * Checks how configuration files are found on disk and how the registry keeps them. Collecting
 * yields paths, a path is normalised into a key, and the registry maps each key to a shared,
 * constant store that readers may go on holding after a change. The generation and the listeners
 * are reached through free functions, not through a registry object, so the tests compare the
 * generation before and after a change and never expect a fixed value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "loading/collect_files.hpp"
#include "loading/config_registry.hpp"
#include "support.hpp"

namespace corvane::loading {
namespace {

using testing::fixtures;
using testing::TempDir;

// Relative names with forward slashes compare alike wherever the directory lies. The set drops
// order and duplicates, so a test that cares about a file found twice must check the count itself.
std::set<std::string> relative_names(const std::vector<std::filesystem::path>& files,
                                     const std::filesystem::path& base) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.lexically_relative(base).generic_string());
  return out;
}

TEST(CollectConfigFiles, TakesYamlFilesOutsideModulesAndHiddenEntries) {
  const auto dir = fixtures() / "collect";
  auto files = collect_config_files(dir);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(relative_names(*files, dir), (std::set<std::string>{"a.yml", "sub/c.yaml"}));
}

TEST(CollectConfigFiles, FailsOnAMissingDirectoryAndPassesOverLinksToDirectories) {
  // A missing directory is an error, not an empty list.
  EXPECT_FALSE(collect_config_files(fixtures() / "no-such-directory"));

  TempDir tmp;
  tmp.write("real/x.yml", testing::small_config("x"));
  // A link to a directory is not entered (no loops); a link to a file counts as the file.
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "loop");
  std::filesystem::create_symlink(tmp.path() / "real" / "x.yml", tmp.path() / "linked.yml");
  auto files = collect_config_files(tmp.path());
  ASSERT_TRUE(files);
  // The one file is listed under both its names, while "loop/x.yml" must not appear.
  EXPECT_EQ(relative_names(*files, tmp.path()),
            (std::set<std::string>{"real/x.yml", "linked.yml"}));
}

TEST(ConfigExtension, IsComparedOnTheWholeTextInLowerCase) {
  // The entry ".yml" passes although `std::filesystem::path::extension()` is empty for such a
  // name, so the ending of the text decides, not the path's extension.
  const std::pair<const char*, bool> cases[] = {
      {"a.yml", true},   {"a.yaml", true},    {"dir.yml/a.yaml", true}, {"a.YML", false},
      {"a.json", false}, {"yml", false},      {"a.yml.bak", false},     {".yml", true},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(has_config_extension(path), expected) << path;
}

// Makes the smallest store the tests need. The name is what tells one store from another, and it
// is set before the configuration is handed to the store.
std::shared_ptr<const ConfigStore> store(std::string name) {
  auto config = std::make_shared<config::IntegrationConfig>();
  config->name = std::move(name);
  auto s = std::make_shared<ConfigStore>();
  s->config = std::move(config);
  return s;
}

TEST(ConfigRegistry, KeysCompareAsPaths) {
  const std::pair<const char*, const char*> same[] = {
      {"/srv/a//b.yml", "/srv/a/b.yml"},
      {"/srv/./a/b.yml", "/srv/a/b.yml"},
      {"dir/a.yml/", "dir/a.yml"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(registry_key(a), registry_key(b)) << a;
  // A leading "." component is part of the key; case is too.
  EXPECT_NE(registry_key("./dir/a.yml"), registry_key("dir/a.yml"));
  EXPECT_NE(registry_key("dir/A.yml"), registry_key("dir/a.yml"));
}

TEST(ConfigRegistry, InsertNeverReplacesAndReplaceSwapsInOneStep) {
  ConfigRegistry registry;
  EXPECT_TRUE(registry.insert_if_absent("/c/a.yml", store("first")));
  // The doubled slash gives the same key as the first insert, so this one is refused and "first"
  // stays.
  EXPECT_FALSE(registry.insert_if_absent("/c//a.yml", store("second")));
  EXPECT_EQ(registry.find("/c/a.yml")->config->name, "first");

  // A reader holding the old snapshot keeps it after the swap.
  auto held = registry.find("/c/a.yml");
  // The relative path is a key of its own, so the registry now holds two entries.
  registry.insert_if_absent("c/a.yml", store("relative"));
  // Stores "third" under the given key and drops the other entries the predicate picks, here the
  // relative one, which leaves a single entry.
  registry.replace_where("/c/a.yml", store("third"),
                         [](const std::string& key) { return key == "c/a.yml"; });
  EXPECT_EQ(held->config->name, "first");
  EXPECT_EQ(registry.find("/c/a.yml")->config->name, "third");
  EXPECT_EQ(registry.find("c/a.yml"), nullptr);
  EXPECT_EQ(registry.size(), 1u);

  EXPECT_EQ(registry.remove(std::filesystem::path("/c/a.yml")), 1u);
  EXPECT_EQ(registry.remove(std::filesystem::path("/c/a.yml")), 0u);
  EXPECT_EQ(registry.size(), 0u);
}

// Every change moves the generation the server's route table follows; what changes nothing
// leaves it.
TEST(ConfigRegistry, ChangesMoveTheGeneration) {
  ConfigRegistry registry;
  // Tells whether the generation has moved since the previous call, and takes the present value as
  // the new mark. It must be called after each step, even one that changes nothing, or the next
  // answer would cover two steps.
  auto moved = [last = configs_generation()]() mutable {
    const auto now = configs_generation();
    return std::exchange(last, now) != now;
  };
  EXPECT_TRUE(registry.insert_if_absent("/g/a.yml", store("a")));
  EXPECT_TRUE(moved());
  EXPECT_FALSE(registry.insert_if_absent("/g/a.yml", store("b")));
  EXPECT_FALSE(moved());
  registry.replace("/g/a.yml", store("c"));
  EXPECT_TRUE(moved());
  EXPECT_EQ(registry.remove(std::filesystem::path("/g/none.yml")), 0u);
  EXPECT_FALSE(moved());
  EXPECT_EQ(registry.remove(std::filesystem::path("/g/a.yml")), 1u);
  EXPECT_TRUE(moved());
}

// Every change reaches every listener whose handle lives, however many changes came before;
// a listener sees the change and the generation moved already.
TEST(ConfigRegistry, EveryChangeReachesTheListeners) {
  ConfigRegistry registry;
  int first = 0;
  int second = 0;
  std::uint64_t seen_generation = 0;
  // The returned handle keeps the listener subscribed, so it must be held in a variable for as
  // long as calls are expected.
  auto one = on_configs_changed([&] {
    ++first;
    seen_generation = configs_generation();
  });
  auto two = on_configs_changed([&] { ++second; });
  const auto before = configs_generation();
  EXPECT_TRUE(registry.insert_if_absent("/l/a.yml", store("a")));
  registry.replace("/l/a.yml", store("b"));
  // The predicate picks no other entry, yet storing the new value still counts as one change.
  registry.replace_where("/l/a.yml", store("c"), [](const std::string&) { return false; });
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 3);
  // Three changes move the generation by exactly three, and the value read inside the callback
  // already includes the last.
  EXPECT_EQ(seen_generation, before + 3);
  // Dropping the handle ends the subscription: the two changes below bring `first` to 5 and leave
  // `second` at 3.
  two.reset();
  EXPECT_EQ(registry.remove(std::filesystem::path("/l/a.yml")), 1u);
  EXPECT_TRUE(registry.insert_if_absent("/l/b.yml", store("d")));
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 3);
}

}  // namespace
}  // namespace corvane::loading
