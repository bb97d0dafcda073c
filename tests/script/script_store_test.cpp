// The module store and runtime location: which scripts import modules, the store directory per
// dependency set and its private default base, where the worker is found, and what environment it
// is given.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/file_text.hpp"
#include "script/script_store.hpp"

namespace corvane::script {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/corvane-script-store-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added back first, since a directory without them cannot be emptied. Both
    // calls report through ec: an exception leaving a destructor would end the program.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

EnvLookup env_of(std::map<std::string, std::string> values) {
  // The map moves into the closure, so the lookup stays usable after this call returns. A name not
  // in it reads as unset, whatever the process environment holds.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

void touch(const fs::path& p, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

TEST(ScriptImports, Table) {
  struct Case {
    const char* source;
    bool imports;
  };
  // The word must stand alone, so `myimport`, `_require` and `x.require` are no imports, and
  // quoted or commented text is skipped. In `'a\'b'; require('x');` the escaped quote must not end
  // the string: if it did, the next quote would open one around `; require(` and hide the call. A
  // space, tab or newline may follow import, but a carriage return is not accepted.
  const Case cases[] = {
      {"const x = require ('x');", true},
      {"const x = require\n(\"x\");", true},
      {"const m = await import('m');", true},
      {"import x from 'x';\nreturn x;", true},
      {"import\t{a} from 'x';", true},
      {"import\n{a} from 'x';", true},
      {"import\r\n{a} from 'x';", false},
      {"x.require('y');", false},
      {"myimport('y');", false},
      {"_require('y');", false},
      {"const s = \"require('x')\";", false},
      {"const s = 'import x from y';", false},
      {"const s = `${require}`; require", false},
      {"// require('x')\nreturn 1;", false},
      {"/* import('x') */ return 1;", false},
      {"return 1; // require('x')", false},
      {"const s = 'a\\'b'; require('x');", true},
      {"return items;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(script_imports_module(c.source), c.imports) << c.source;
}

TEST(ScriptStore, KeyIsTheDependencySet) {
  EXPECT_EQ(store_key({}), "cbf29ce484222325");
  config::PackageVersions deps;
  // b goes in first, yet the text behind the key begins with a, so the order of insertion does not
  // change the store.
  deps["b"] = "2";
  deps["a"] = "1.0.0";
  EXPECT_EQ(store_key(deps), "ba77437b2c3e0d4d");  // "a@1.0.0;b@2;"
}

TEST(ScriptStore, PreparesOnceUnderTheConfiguredBase) {
  TempDir tmp;
  config::PackageVersions deps{{"lodash", "^4.17.0"}, {"dayjs", "1.11.10"}};
  auto dir = prepare_script_store(deps, env_of({{"CORVANE_SCRIPT_STORE", tmp.path.string()}}));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path / store_key(deps));
  // The dependencies come out by name, dayjs before lodash although given the other way round, and
  // the text has no final newline.
  EXPECT_EQ(*files::read_file_text(*dir / "package.json"),
            "{\n  \"name\": \"corvane-scripts\",\n  \"private\": true,\n  \"dependencies\": {\n"
            "    \"dayjs\": \"1.11.10\",\n    \"lodash\": \"^4.17.0\"\n  }\n}");

  // A second preparation finds the manifest and writes nothing.
  std::ofstream(*dir / "package.json") << "kept";
  ASSERT_TRUE(prepare_script_store(deps, env_of({{"CORVANE_SCRIPT_STORE", tmp.path.string()}})));
  EXPECT_EQ(*files::read_file_text(*dir / "package.json"), "kept");

  // Only CORVANE__RUNTIME_DIR: its `stores` sub-directory. No dependencies: an empty object.
  auto runtime = prepare_script_store({}, env_of({{"CORVANE__RUNTIME_DIR", tmp.path.string()}}));
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(*runtime, tmp.path / "stores" / "cbf29ce484222325");
  EXPECT_EQ(*files::read_file_text(*runtime / "package.json"),
            "{\n  \"name\": \"corvane-scripts\",\n  \"private\": true,\n  \"dependencies\": {}\n}");

  // A store that cannot be made says where.
  touch(tmp.path / "file");
  // A regular file as the base: no directory can be made beneath it. The reason for the failure
  // follows the colon, and only the part before it is compared.
  auto blocked = prepare_script_store({}, env_of({{"CORVANE_SCRIPT_STORE", (tmp.path / "file").string()}}));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("could not prepare the module store at " +
                                          (tmp.path / "file" / "cbf29ce484222325").string() + ": "))
      << blocked.error();
}

TEST(ScriptStore, DefaultBaseIsPrivate) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  const fs::path base = tmp.path / "corvane-script-stores";
  // This lookup knows no TMPDIR, so the default base must come from the process environment, where
  // it was set above. That keeps the test out of the real temporary directory.
  auto dir = prepare_script_store({}, env_of({}));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, base / "cbf29ce484222325");
  struct stat st{};
  // lstat looks at the entry itself, so a link could not pass for the directory. 0700 lets only
  // the owner list, enter or write it.
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Planted by someone who lets others write: refused, whatever it holds.
  fs::permissions(base, fs::perms::all);
  // The mode went from 0700 to 0777 on the very directory the first call made, and that is enough
  // for a refusal: an existing base is checked again, not just one being created.
  auto open = prepare_script_store({}, env_of({}));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "could not prepare the module store at " + (base / "cbf29ce484222325").string() +
                              ": " + base.string() + " may be written by other users");

  // A link in its place is no directory of ours.
  fs::remove_all(base);
  fs::create_directory(tmp.path / "elsewhere");
  // The link points to a real directory, so following it would hide the difference; the check has
  // to look at the link itself.
  fs::create_directory_symlink(tmp.path / "elsewhere", base);
  auto linked = prepare_script_store({}, env_of({}));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().ends_with(base.string() + " is not a directory")) << linked.error();

  // Giving a directory to another user takes root, so other users skip this part. The remove below
  // takes the link and not its target.
  if (::geteuid() == 0) {
    fs::remove(base);
    fs::create_directory(base);
    // With 0700 set explicitly the mode is fine, and the owner is the one reason left to refuse.
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    auto foreign = prepare_script_store({}, env_of({}));
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().ends_with(base.string() + " belongs to another user")) << foreign.error();
  }
  ::unsetenv("TMPDIR");
}

TEST(JsRuntimeLocation, FirstMatchWins) {
  TempDir tmp;
  const fs::path a = tmp.path / "a", b = tmp.path / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  touch(b / "corvane-runtime-js-deno");

  // The explicit setting is the only candidate: missing means nothing, even with others around.
  EXPECT_EQ(locate_js_runtime(env_of({{"CORVANE__SCRIPT_RUNTIME_JS", (a / "missing").string()},
                                      {"PATH", b.string()}})),
            std::nullopt);
  EXPECT_EQ(locate_js_runtime(env_of({{"CORVANE__SCRIPT_RUNTIME_JS", b.string()}})), std::nullopt)
      << "a directory is no worker";
  EXPECT_EQ(locate_js_runtime(env_of({{"CORVANE__SCRIPT_RUNTIME_JS", (b / "corvane-runtime-js-deno").string()}})),
            b / "corvane-runtime-js-deno");
  EXPECT_EQ(locate_js_runtime(env_of({{"CORVANE__RUNTIME_DIR", b.string()}})), b / "corvane-runtime-js-deno");
  // The leading colon makes an empty first entry. It and a are passed over, and the worker in b is
  // found.
  EXPECT_EQ(locate_js_runtime(env_of({{"PATH", ":" + a.string() + ":" + b.string()}})),
            b / "corvane-runtime-js-deno");
  EXPECT_EQ(locate_js_runtime(env_of({{"PATH", a.string()}})), std::nullopt);
}

TEST(JsRuntimeLocation, MissingMessageNamesTheAction) {
  EXPECT_EQ(runtime_missing_message("orders", "shape"),
            "the script in 'orders::shape' imports a module, which needs the JavaScript runtime. It "
            "is not installed. Install it with `corvane runtime install js-deno` "
            "(CORVANE_DOWNLOAD_URL set to the https address of the server that publishes the "
            "script runtimes, CORVANE_DOWNLOAD_PUBLIC_KEY to its Ed25519 public key), or set "
            "CORVANE__SCRIPT_RUNTIME_JS to a worker binary. Scripts that import nothing keep "
            "working without it.");
}

TEST(WorkerEnvironment, OnlyTheAllowList) {
  ::setenv("CORVANE__DATABASE_URL", "postgres://user:secret@db/app", 1);
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("npm_config_registry", "https://registry.example", 1);
  ::setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  ::setenv("CORVANE_SCRIPT_STORE", "/somewhere/else", 1);
  // The variables above are set in the process itself, since this call reads its environment
  // directly and takes only the store directory as an argument.
  const auto env = worker_environment("/stores/abc");
  const auto has = [&](std::string_view entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("LC_ALL=C.UTF-8"));
  EXPECT_TRUE(has("npm_config_registry=https://registry.example"));
  EXPECT_TRUE(has("HTTPS_PROXY=http://proxy:3128"));
  EXPECT_TRUE(has("CORVANE_SCRIPT_STORE=/stores/abc"));
  // The argument replaces the inherited store, and the old value must not remain as a second
  // entry.
  EXPECT_FALSE(has("CORVANE_SCRIPT_STORE=/somewhere/else"));
  // Both withheld values contain the word secret, so one search over all entries finds either,
  // under whatever name it was passed on.
  for (const auto& entry : env) {
    EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
  }
  for (const char* name : {"CORVANE__DATABASE_URL", "OPENAI_API_KEY", "LC_ALL", "npm_config_registry",
                           "HTTPS_PROXY", "CORVANE_SCRIPT_STORE"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace corvane::script
