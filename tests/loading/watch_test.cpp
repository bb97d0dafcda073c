#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "config/reading/error.hpp"
#include "loading/config_watch.hpp"
#include "support.hpp"

namespace corvane::loading {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::TempDir;

// Waits for a condition that an asynchronous change brings about; a generous bound only keeps a
// broken build from hanging.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(MapEventPath, HiddenAndModulePathsStandForOtherFilesOrNothing) {
  TempDir tmp;
  const auto& base = tmp.path();
  tmp.write("a.yml", "x");
  tmp.write(".preview.yml", "x");
  struct Case {
    std::filesystem::path path;
    ChangeKind kind;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {base / "a.yml", ChangeKind::Modified, base / "a.yml"},
      {base / "sub" / "b.yml", ChangeKind::Removed, base / "sub" / "b.yml"},
      {base / ".git" / "a.yml", ChangeKind::Modified, base / "a.yml"},
      {base / ".git" / "gone.yml", ChangeKind::Created, std::nullopt},
      {base / ".git" / "a.yml", ChangeKind::Removed, std::nullopt},
      {base / ".preview.yml", ChangeKind::Created, base / ".preview.yml"},
      // Loaded under its own path when it appeared, so its removal drops it.
      {base / ".preview.yml", ChangeKind::Removed, base / ".preview.yml"},
      {base / "modules" / "m.yml", ChangeKind::Modified, std::nullopt},
      {base / "sub" / "modules" / "m.yml", ChangeKind::Created, std::nullopt},
      {base / "modules.yml", ChangeKind::Created, base / "modules.yml"},
      {"/elsewhere/x.yml", ChangeKind::Created, std::filesystem::path("/elsewhere/x.yml")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_event_path(base, c.path, c.kind), c.expected) << c.path;
  }
}

TEST(RelevantEvents, OnlyYamlFilesAndSwapEntriesOfTheThreeKindsPass) {
  struct Case {
    ChangeEvent event;
    bool relevant;
  };
  const Case cases[] = {
      {{ChangeKind::Modified, {"/d/a.yml"}}, true},
      {{ChangeKind::Created, {"/d/a.yaml"}}, true},
      {{ChangeKind::Removed, {"/d/..data"}}, true},
      {{ChangeKind::Modified, {"/d/A.YML"}}, false},
      {{ChangeKind::Modified, {"/d/a.yml.bak"}}, false},
      {{ChangeKind::Modified, {"/d/notes.txt"}}, false},
      {{ChangeKind::Modified, {"/d/.yml"}}, false},
      {{ChangeKind::Access, {"/d/a.yml"}}, false},
      {{ChangeKind::Other, {"/d/a.yml"}}, false},
      {{ChangeKind::Other, {"/d"}, true}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_relevant_event(c.event), c.relevant) << c.event.paths.front();
  }
}

TEST(ListDirectoryConfigs, TakesVisibleYamlFilesDirectlyInTheDirectory) {
  TempDir tmp;
  tmp.write("a.yml", "x");
  tmp.write("b.yaml", "x");
  tmp.write(".c.yml", "x");
  tmp.write("d.txt", "x");
  tmp.write("sub/e.yml", "x");
  std::filesystem::create_directory(tmp.path() / "dir.yml");
  auto files = list_directory_configs(tmp.path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{tmp.path() / "a.yml", tmp.path() / "b.yaml"}));
  EXPECT_TRUE(list_directory_configs(tmp.path() / "missing").empty());
}

TEST(ConfigDirWatch, SettingUpFailsForAMissingDirectory) {
  auto watch = ConfigDirWatch::start("/nonexistent/corvane/configs");
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().text, "Input watch path is neither a file nor a directory.");
}

// What start-up loaded can be older than the directory by the time the watch is set up: the
// watch's first pass loads again each file whose text is not the one its entry was loaded from
// (whatever its time stamp says), loads what is new and drops what is gone; a file as it was
// loaded is left alone, so its load's messages are not logged twice.
TEST(ConfigDirWatch, TheFirstPassCatchesUpWithEditsMadeBeforeTheWatch) {
  TempDir dir;
  ConfigRegistry registry;
  auto loaded = [&](const std::filesystem::path& path, std::string name, std::string_view text) {
    config::IntegrationConfig config;
    config.name = std::move(name);
    auto entry = std::make_shared<ConfigStore>();
    entry->config = std::make_shared<config::IntegrationConfig>(std::move(config));
    entry->from = ConfigOrigin::Directory;
    entry->path = path;
    entry->text_digest = config_text_digest(text);
    registry.insert_if_absent(path, entry);
  };
  // Edited after start-up read it, and given back its old time stamp: only its text tells.
  const auto edited = dir.write("edited.yml", testing::small_config("edited-then"));
  const auto stamp = std::filesystem::last_write_time(edited);
  loaded(edited, "edited-then", testing::small_config("edited-then"));
  dir.write("edited.yml", testing::small_config("edited-now"));
  std::filesystem::last_write_time(edited, stamp);
  // As start-up read it: what start-up made of it stays.
  const auto kept = dir.write("kept.yml", testing::small_config("kept-now"));
  loaded(kept, "kept-as-loaded", testing::small_config("kept-now"));
  // Created, and deleted, after start-up listed the directory.
  const auto added = dir.write("added.yml", testing::small_config("added"));
  loaded(dir.path() / "gone.yml", "gone", "");

  ChangeSignalSlot docs_slot;
  SignalReceiver docs;
  docs_slot.install(docs);
  WatchOptions options;
  options.registry = &registry;
  options.docs_signal = &docs_slot;
  options.schedule_signal = nullptr;
  options.loader = [] { return LoaderOptions{}; };
  auto watch = ConfigDirWatch::start(dir.path(), std::move(options));
  ASSERT_TRUE(watch) << watch.error().text;
  testing::run((*watch)->catch_up());

  auto name_of = [&](const std::filesystem::path& path) {
    auto entry = registry.find(path);
    return entry ? entry->config->name : std::string("(none)");
  };
  EXPECT_EQ(name_of(edited), "edited-now");
  EXPECT_EQ(name_of(kept), "kept-as-loaded");
  EXPECT_EQ(name_of(added), "added");
  EXPECT_EQ(name_of(dir.path() / "gone.yml"), "(none)");
  EXPECT_EQ(registry.size(), 3u);
  // A loaded entry carries the digest of what it was loaded from.
  EXPECT_EQ(registry.find(added)->text_digest, config_text_digest(testing::small_config("added")));
  EXPECT_EQ(docs.pending(), 1u);
}

// A watch over a temporary directory with its own registry and signal receivers, its loop on a
// thread of its own.
class WatchedDirectory {
 public:
  WatchedDirectory() {
    docs_slot_.install(docs_);
    schedule_slot_.install(schedule_);
    WatchOptions options;
    options.registry = &registry_;
    options.docs_signal = &docs_slot_;
    options.schedule_signal = &schedule_slot_;
    options.loader = [] { return LoaderOptions{}; };
    options.on_event = [this](const ChangeEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
    auto watch = ConfigDirWatch::start(dir_.path(), std::move(options));
    EXPECT_TRUE(watch) << watch.error().text;
    watch_ = std::move(*watch);
    loop_ = std::thread([this] { testing::run(watch_->run()); });
  }

  ~WatchedDirectory() { stop(); }

  void stop() {
    if (!loop_.joinable()) return;
    watch_->stop();
    loop_.join();
  }

  const TempDir& dir() const { return dir_; }
  ConfigRegistry& registry() { return registry_; }

  std::string name_of(const std::filesystem::path& path) {
    auto entry = registry_.find(path);
    return entry ? entry->config->name : "";
  }

  std::vector<ChangeEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  bool saw_event_for(const std::filesystem::path& path) {
    for (const auto& event : events()) {
      for (const auto& p : event.paths) {
        if (p == path) return true;
      }
    }
    return false;
  }

  SignalReceiver docs_;
  SignalReceiver schedule_;

 private:
  TempDir dir_;
  ConfigRegistry registry_;
  ChangeSignalSlot docs_slot_;
  ChangeSignalSlot schedule_slot_;
  std::mutex mutex_;
  std::vector<ChangeEvent> events_;
  std::unique_ptr<ConfigDirWatch> watch_;
  std::thread loop_;
};

std::size_t count_events(std::string_view message, const std::filesystem::path& path) {
  std::size_t n = 0;
  for (const auto& event : LogLines::get().events(message)) {
    if (event.at("fields").at("path") == boost::json::value(config::debug_quoted(path.string()))) ++n;
  }
  return n;
}

TEST(ConfigDirWatch, EditsRenamesAndDeletionsReachTheRegistry) {
  LogLines::get().clear();
  WatchedDirectory w;
  const auto& dir = w.dir();
  const auto a = dir.path() / "a.yml";
  const auto c = dir.path() / "c.yml";

  // Start-up's entry for the file, keyed under another spelling of the same path.
  dir.write("a.yml", testing::small_config("alpha"));
  auto initial = std::make_shared<ConfigStore>();
  initial->config = std::make_shared<config::IntegrationConfig>(config::IntegrationConfig{});
  w.registry().insert_if_absent(dir.path() / "sub" / ".." / "a.yml", initial);

  // An edit replaces the entry in one step: the old spelling is gone, the new record is there.
  dir.write("a.yml", testing::small_config("alpha2", "http"));
  ASSERT_TRUE(eventually([&] { return w.name_of(a) == "alpha2"; }));
  EXPECT_EQ(w.registry().size(), 1u);
  auto entry = w.registry().find(a);
  EXPECT_EQ(entry->from, ConfigOrigin::Directory);
  EXPECT_EQ(entry->path, a);
  EXPECT_TRUE(entry->http);
  EXPECT_FALSE(entry->mqtt);
  EXPECT_FALSE(entry->uuid);
  EXPECT_EQ(entry->modified, std::filesystem::last_write_time(a));
  EXPECT_GE(count_events("config update", a), 1u);

  // A broken edit leaves the loaded configuration in service.
  dir.write("a.yml", "name: [\n");
  ASSERT_TRUE(eventually([&] { return count_events("config issue", a) >= 1; }));
  EXPECT_EQ(w.name_of(a), "alpha2");
  const auto issue = LogLines::get().events("config issue").back();
  EXPECT_EQ(issue.at("level"), "ERROR");
  EXPECT_EQ(issue.at("target"), "corvane_configs::watch");
  // `error` is the loader's text whole, the file named in it as at start-up.
  const std::string error(issue.at("fields").at("error").as_string());
  EXPECT_TRUE(error.starts_with("Error in " + a.string() + " at path '")) << error;

  // A rename drops the old name and loads the new one.
  dir.write("a.yml", testing::small_config("alpha3"));
  ASSERT_TRUE(eventually([&] { return w.name_of(a) == "alpha3"; }));
  std::filesystem::rename(a, c);
  ASSERT_TRUE(eventually([&] { return w.name_of(c) == "alpha3" && !w.registry().find(a); }));
  EXPECT_GE(count_events("config deleted", a), 1u);

  // A deletion stops the configuration being served.
  std::filesystem::remove(c);
  ASSERT_TRUE(eventually([&] { return !w.registry().find(c); }));

  // A hidden file directly in the directory comes and goes with its file.
  const auto preview = dir.write(".preview.yml", testing::small_config("preview"));
  ASSERT_TRUE(eventually([&] { return w.name_of(preview) == "preview"; }));
  std::filesystem::remove(preview);
  ASSERT_TRUE(eventually([&] { return !w.registry().find(preview); }));

  // A module file is not a configuration; a file in another sub-directory is.
  const auto module = dir.write("modules/m.yml", "type: t\nspec: {}\n");
  const auto nested = dir.write("team/n.yaml", testing::small_config("nested"));
  ASSERT_TRUE(eventually([&] { return w.name_of(nested) == "nested"; }));
  ASSERT_TRUE(eventually([&] { return w.saw_event_for(module); }));
  EXPECT_EQ(count_events("config update", module), 0u);
  EXPECT_FALSE(w.registry().find(module));

  // A directory named like a configuration counts as a deleted configuration.
  std::filesystem::create_directory(dir.path() / "dir.yml");
  ASSERT_TRUE(eventually([&] { return count_events("config deleted", dir.path() / "dir.yml") >= 1; }));

  w.stop();
  // Exactly one message on each signal for every event the loop handled.
  const auto handled = w.events().size();
  EXPECT_GE(handled, 8u);
  EXPECT_EQ(w.docs_.pending(), handled);
  EXPECT_EQ(w.schedule_.pending(), handled);
}

TEST(ConfigDirWatch, AnAtomicSymlinkSwapReloadsTheTopLevelFiles) {
  WatchedDirectory w;
  const auto& dir = w.dir();
  const auto& base = dir.path();
  dir.write("..v1/k.yml", testing::small_config("one"));
  std::filesystem::create_directory_symlink("..v1", base / "..data");
  std::filesystem::create_symlink("..data/k.yml", base / "k.yml");
  ASSERT_TRUE(eventually([&] { return w.name_of(base / "k.yml") == "one"; }));

  dir.write("..v2/k.yml", testing::small_config("two"));
  std::filesystem::create_directory_symlink("..v2", base / "..data_tmp");
  std::filesystem::rename(base / "..data_tmp", base / "..data");
  ASSERT_TRUE(eventually([&] { return w.name_of(base / "k.yml") == "two"; }));
}

TEST(ConfigDirWatch, MovingADirectoryAwayDropsItsConfigurations) {
  WatchedDirectory w;
  TempDir elsewhere;
  const auto& base = w.dir().path();
  const auto kept = w.dir().write("kept.yml", testing::small_config("kept"));
  const auto moved = w.dir().write("team/n.yml", testing::small_config("moved"));
  ASSERT_TRUE(eventually([&] { return w.name_of(moved) == "moved" && w.name_of(kept) == "kept"; }));
  std::filesystem::rename(base / "team", elsewhere.path() / "team");
  ASSERT_TRUE(eventually([&] { return !w.registry().find(moved); }));
  EXPECT_EQ(w.name_of(kept), "kept");
}

}  // namespace
}  // namespace corvane::loading
